#include "paths/environment.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fake/fake_system.h"
#include "tests/unit/paths/ending.h"
#include "text/wide_text.h"

namespace {

using paths_test::Outcome;
using paths_test::outcome_of;

class Environment : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }

  // The value read, or "(absent)"; the copy is released.
  static std::u16string read(const char* name) {
    char16_t* value = paths::env_read_narrow(name);
    if (value == nullptr) return u"(absent)";
    std::u16string text = value;
    sys::crt_free(value);
    return text;
  }
};

TEST_F(Environment, ReadsTheValueOrAbsentAtTheBufferBoundaries) {
  struct Case {
    const char* label;
    bool set;
    std::u16string value;
    std::u16string read;
  };
  const Case cases[] = {
      {"unset", false, u"", u"(absent)"},
      {"empty", true, u"", u"(absent)"},
      {"short", true, u"4242", u"4242"},
      {"32767 units, the longest Windows allows", true, std::u16string(32767, u'v'),
       std::u16string(32767, u'v')},
      {"32768 units, one past the value buffer", true, std::u16string(32768, u'v'), u"(absent)"},
  };
  for (const Case& c : cases) {
    fake::reset();
    if (c.set) fake::world().environment[u"VORLEX_ONEFILE_PARENT"] = c.value;
    EXPECT_EQ(read("VORLEX_ONEFILE_PARENT"), c.read) << c.label;
  }
}

TEST_F(Environment, EachReadIsASeparateCopyAndAFailedCopyReadsAsAbsent) {
  fake::world().environment[u"VORLEX_ONEFILE_RANDOM"] = u"IQHFT9HQGrI";
  char16_t* first = paths::env_read_narrow("VORLEX_ONEFILE_RANDOM");
  char16_t* second = paths::env_read(u"VORLEX_ONEFILE_RANDOM");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(std::u16string(first), std::u16string(second));
  sys::crt_free(first);
  sys::crt_free(second);

  fake::world().fail("malloc", 1, 0, true);
  EXPECT_EQ(read("VORLEX_ONEFILE_RANDOM"), u"(absent)");
}

TEST_F(Environment, WritesAndRemovesByNarrowName) {
  paths::env_write_narrow("VORLEX_ONEFILE_TIME_US", u"000042");
  EXPECT_EQ(fake::world().environment[u"VORLEX_ONEFILE_TIME_US"], u"000042");
  EXPECT_EQ(read("VORLEX_ONEFILE_TIME_US"), u"000042");
  paths::env_write_narrow("VORLEX_ONEFILE_TIME_US", nullptr);
  EXPECT_EQ(fake::world().environment.count(u"VORLEX_ONEFILE_TIME_US"), 0u);
  EXPECT_EQ(read("VORLEX_ONEFILE_TIME_US"), u"(absent)");
}

TEST_F(Environment, NamesOfMoreThan39CharactersEndTheProcess) {
  const std::string name39(39, 'N');
  const std::string name40(40, 'N');
  fake::world().environment[fake::utf16(name39)] = u"ok";
  EXPECT_EQ(read(name39.c_str()), u"ok");
  EXPECT_EQ(outcome_of([&] { paths::env_read_narrow(name40.c_str()); }), Outcome::aborted);
  EXPECT_EQ(outcome_of([&] { paths::env_write_narrow(name40.c_str(), u"x"); }), Outcome::aborted);
  EXPECT_EQ(fake::world().count("GetEnvironmentVariableW"), 1);
  EXPECT_EQ(fake::world().count("SetEnvironmentVariableW"), 0);
}

TEST_F(Environment, AppendNarrowWidensEachByteBehindTheText) {
  struct Case {
    std::u16string before;
    const char* text;
    size_t capacity;
    std::u16string after;  // empty with aborts
    bool aborts;
  };
  const Case cases[] = {
      {u"", "4242", 8, u"4242", false},
      {u"pid ", "42", 8, u"pid 42", false},
      {u"abc", "", 4, u"abc", false},
      {u"ab", "cd", 5, u"abcd", false},              // exactly full
      {u"ab", "cde", 5, u"", true},                  // one past
      {u"", "\xE9\x80", 4, u"\u00E9\u0080", false},  // the "C" locale: byte value = code unit
  };
  for (const Case& c : cases) {
    char16_t buffer[16] = {};
    c.before.copy(buffer, c.before.size());
    Outcome outcome = outcome_of([&] { text::append_narrow_to_wide(buffer, c.text, c.capacity); });
    EXPECT_EQ(outcome, c.aborts ? Outcome::aborted : Outcome::returned) << c.text;
    if (!c.aborts) {
      EXPECT_EQ(std::u16string(buffer), c.after) << c.text;
    }
  }
}

}  // namespace
