// The executable's own path: read once, kept in both forms, and a cut path taken for the
// failure it is.
#include "launcher/own_path.h"

#include <gtest/gtest.h>

#include <string>

#include "launcher/process_state.h"
#include "tests/fake/fake_system.h"
#include "tests/fake/fresh_process.h"

namespace {

// Checks when launcher::own_path and launcher::resolved_own_path ask the system and what they
// return if a call fails. Both work on launcher::process_state().own_path, which outlives a single
// call, so a loop over cases starts a fresh process first and sets up the fake world after that.
// The recorded calls in fake::world() show whether an answer was kept or asked for again.
const char16_t* own_path_form(bool resolved) {
  return resolved ? launcher::resolved_own_path(launcher::process_state().own_path)
                  : launcher::own_path(launcher::process_state().own_path);
}

class OwnPath : public ::testing::Test {};

TEST_F(OwnPath, BothFormsAreComputedOnceAndKept) {
  auto& world = fake::world();
  world.module_file_name = u"C:\\Long Dir\\tool.exe";
  world.files[u"C:\\Long Dir\\tool.exe"] = "";
  world.final_paths[u"C:\\Long Dir\\tool.exe"] = u"\\\\?\\C:\\Long Dir\\Tool.EXE";
  world.short_paths[u"C:\\Long Dir"] = u"C:\\LONGDI~1";

  const char16_t* resolved = launcher::resolved_own_path(launcher::process_state().own_path);
  EXPECT_EQ(std::u16string(resolved), u"C:\\LONGDI~1\\Tool.EXE");
  EXPECT_EQ(world.count_call("GetModuleFileNameW 4097"), 1);
  EXPECT_EQ(world.count_call("GetFinalPathNameByHandleW C:\\Long Dir\\tool.exe 4097 0"), 1);
  const char16_t* plain = launcher::own_path(launcher::process_state().own_path);
  EXPECT_EQ(std::u16string(plain), u"C:\\Long Dir\\tool.exe");

  size_t calls = world.calls.size();
  world.module_file_name = u"C:\\Elsewhere\\other.exe";
  // Compares pointers, not text: the same buffer must come back. The changed module name and the
  // call count would both betray a second reading.
  EXPECT_EQ(launcher::resolved_own_path(launcher::process_state().own_path), resolved);
  EXPECT_EQ(launcher::own_path(launcher::process_state().own_path), plain);
  EXPECT_EQ(std::u16string(resolved), u"C:\\LONGDI~1\\Tool.EXE");
  EXPECT_EQ(world.calls.size(), calls);
}

TEST_F(OwnPath, AFailedModuleCallIsRepeatedByTheNextCall) {
  auto& world = fake::world();
  world.fail("GetModuleFileNameW", 1);
  // A failure yields an empty string, not null, and is not kept.
  EXPECT_EQ(std::u16string(launcher::resolved_own_path(launcher::process_state().own_path)), u"");
  EXPECT_EQ(std::u16string(launcher::resolved_own_path(launcher::process_state().own_path)),
            u"C:\\Apps\\tool.exe");
  EXPECT_EQ(world.count("GetModuleFileNameW"), 2);
}

// GetModuleFileNameW returns the buffer's size for a path it had to cut: such a path names
// another file, and both forms treat it as the failed call it is (empty, asked again).
TEST_F(OwnPath, AnOwnPathThatFillsTheBufferIsACutPathAndCountsAsFailed) {
  struct Case {
    size_t length;
    bool fits;
  };
  const Case cases[] = {
      {launcher::own_path_capacity - 1, true},   // one less: exactly full
      {launcher::own_path_capacity, false},      // exact: cut by one unit
      {launcher::own_path_capacity + 1, false},  // one more
  };
  for (const Case& c : cases) {
    // The drive prefix takes 3 units and .exe takes 4, so length - 7 fillers give exactly length
    // units.
    std::u16string path = u"C:\\" + std::u16string(c.length - 7, u'd') + u".exe";
    ASSERT_EQ(path.size(), c.length);
    for (bool resolved : {false, true}) {
      fake::start_fresh_process();
      fake::world().module_file_name = path;
      const std::u16string expected = c.fits ? path : u"";
      EXPECT_EQ(std::u16string(own_path_form(resolved)), expected) << c.length;
      // Asked twice on purpose: a path that fits is kept after one system call, a cut one costs a
      // call each time.
      EXPECT_EQ(std::u16string(own_path_form(resolved)), expected) << c.length;
      EXPECT_EQ(fake::world().count("GetModuleFileNameW"), c.fits ? 1 : 2) << c.length;
    }
  }
}

TEST_F(OwnPath, WhenTheFinalPathFailsOnlyTheDirectoryIsShortened) {
  auto& world = fake::world();
  world.fail("GetFinalPathNameByHandleW", 1);
  world.module_file_name = u"C:\\Long Dir\\tool.exe";
  world.files[u"C:\\Long Dir\\tool.exe"] = "";
  // This target must not show up: the failed call leaves the name from the module path, and a
  // result on D: would mean its output was used anyway.
  world.final_paths[u"C:\\Long Dir\\tool.exe"] = u"\\\\?\\D:\\elsewhere\\tool.exe";
  world.short_paths[u"C:\\Long Dir"] = u"C:\\LONGDI~1";
  EXPECT_EQ(std::u16string(launcher::resolved_own_path(launcher::process_state().own_path)),
            u"C:\\LONGDI~1\\tool.exe");
  EXPECT_EQ(world.count("GetFinalPathNameByHandleW"), 1);
}

}  // namespace
