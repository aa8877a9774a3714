// The unpack directory is made absolute before anything uses it, and a path that cannot be
// made so ends the process.
#include "launcher/unpack_directory.h"

#include <gtest/gtest.h>

#include <string>

#include "launcher/process_state.h"
#include "tests/fake/fake_system.h"
#include "tests/fake/fresh_process.h"
#include "tests/unit/paths/ending.h"
#include "text/wide_text.h"

namespace {

using paths_test::Outcome;
using paths_test::outcome_of;

void set_unpack_directory(const std::u16string& path) {
  text::copy_bounded(launcher::process_state().unpack_directory.path, path.c_str(),
                     launcher::unpack_directory_capacity);
}

void normalize() {
  launcher::normalize_unpack_directory(launcher::process_state().unpack_directory);
}

TEST(UnpackDirectory, IsMadeAbsolute) {
  struct Case {
    std::u16string current_directory;
    std::u16string expanded;
    Outcome outcome;
    std::u16string result;
  };
  const std::u16string deep = u"C:\\" + std::u16string(4090, u'd');  // 4093 units
  const Case cases[] = {
      {u"C:\\work", u"C:\\T\\onefile_1", Outcome::returned, u"C:\\T\\onefile_1"},
      {u"C:\\work", u"x\\..\\y", Outcome::returned, u"C:\\work\\y"},
      {deep, u"x", Outcome::returned, deep + u"\\x"},  // 4095 units: exactly full
      {deep, u"xy", Outcome::aborted, u""},            // 4096 units: one past
  };
  for (const Case& c : cases) {
    fake::start_fresh_process();
    fake::world().current_directory = c.current_directory;
    set_unpack_directory(c.expanded);
    EXPECT_EQ(outcome_of(normalize), c.outcome) << fake::utf8(c.expanded);
    if (c.outcome == Outcome::returned) {
      EXPECT_EQ(std::u16string(launcher::process_state().unpack_directory.path), c.result)
          << fake::utf8(c.expanded);
    }
  }
  // A failing call ends the process too: on a fresh world, so that the failure is what ends it
  // and not the overlong path the last case left behind.
  fake::start_fresh_process();
  set_unpack_directory(u"C:\\T\\onefile_1");
  fake::world().fail("GetFullPathNameW", 1);
  EXPECT_EQ(outcome_of(normalize), Outcome::aborted);
}

}  // namespace
