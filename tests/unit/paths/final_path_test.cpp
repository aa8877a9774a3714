#include "paths/final_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake/fake_system.h"
#include "tests/unit/paths/ending.h"

namespace {

using paths_test::Outcome;
using paths_test::outcome_of;

class FinalPath : public ::testing::Test {};

struct Rewrite {
  Outcome outcome;
  std::u16string path;
};

Rewrite rewrite(void (*step)(char16_t*, size_t), const std::u16string& path, size_t capacity) {
  std::vector<char16_t> buffer(capacity, u'#');
  std::copy(path.begin(), path.end(), buffer.begin());
  buffer[path.size()] = 0;
  Outcome outcome = outcome_of([&] { step(buffer.data(), capacity); });
  return {outcome, buffer.data()};
}

TEST_F(FinalPath, FinalPathLosesItsPrefixOnlyInTheDriveAndUncForms) {
  struct Case {
    std::u16string final_path;
    std::u16string result;
  };
  const Case cases[] = {
      {u"\\\\?\\C:\\dir\\run.exe", u"C:\\dir\\run.exe"},
      {u"\\\\?\\z:\\run.exe", u"z:\\run.exe"},
      {u"\\\\?\\1:\\run.exe", u"1:\\run.exe"},  // the letter is not examined
      {u"\\\\?\\UNC\\server\\share\\run.exe", u"\\\\server\\share\\run.exe"},
      {u"\\\\?\\Volume{0b1c}\\run.exe", u"\\\\?\\Volume{0b1c}\\run.exe"},
      {u"\\\\?\\C", u"\\\\?\\C"},
      {u"\\\\?\\unc\\server\\run.exe", u"\\\\?\\unc\\server\\run.exe"},  // exact comparison
      {u"C:\\plain\\run.exe", u"C:\\plain\\run.exe"},
  };
  for (const Case& c : cases) {
    fake::reset();
    fake::world().files[u"C:\\Apps\\tool.exe"] = "";
    fake::world().final_paths[u"C:\\Apps\\tool.exe"] = c.final_path;
    Rewrite r = rewrite(paths::resolve_final_path, u"C:\\Apps\\tool.exe", 64);
    EXPECT_EQ(r.outcome, Outcome::returned) << fake::utf8(c.final_path);
    EXPECT_EQ(r.path, c.result) << fake::utf8(c.final_path);
    EXPECT_EQ(fake::world().count_call("CreateFileW C:\\Apps\\tool.exe 0 7 3 128"), 1);
    EXPECT_EQ(fake::world().count_call("GetFinalPathNameByHandleW C:\\Apps\\tool.exe 64 0"), 1);
    EXPECT_EQ(fake::world().count("CloseHandle"), 1);
  }
}

TEST_F(FinalPath, FinalPathStepKeepsThePathWhenItCannotBeHad) {
  auto& world = fake::world();
  // the file does not open: nothing is asked of it
  EXPECT_EQ(rewrite(paths::resolve_final_path, u"C:\\Gone\\x.exe", 64).path, u"C:\\Gone\\x.exe");
  EXPECT_EQ(world.count("GetFinalPathNameByHandleW"), 0);

  // the call fails, on every attempt: the path stays as given and the handle is closed
  world.files[u"C:\\Apps\\tool.exe"] = "";
  world.final_paths[u"C:\\Apps\\tool.exe"] = u"\\\\?\\D:\\real\\tool.exe";
  world.fail("GetFinalPathNameByHandleW", 1);
  world.fail("GetFinalPathNameByHandleW", 2);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(rewrite(paths::resolve_final_path, u"C:\\Apps\\tool.exe", 64).path,
              u"C:\\Apps\\tool.exe");
    EXPECT_EQ(world.count_call("GetFinalPathNameByHandleW C:\\Apps\\tool.exe 64 0"), attempt);
    EXPECT_EQ(world.count("CloseHandle"), attempt);
  }
}

TEST_F(FinalPath, FinalPathOfCapacityOrMoreEndsTheProcess) {
  struct Case {
    size_t final_length;
    Outcome outcome;
  };
  const Case cases[] = {{19, Outcome::returned}, {20, Outcome::aborted}, {200, Outcome::aborted}};
  for (const Case& c : cases) {
    fake::reset();
    fake::world().files[u"C:\\x"] = "";
    fake::world().final_paths[u"C:\\x"] = u"C:\\" + std::u16string(c.final_length - 3, u'f');
    Rewrite r = rewrite(paths::resolve_final_path, u"C:\\x", 20);
    EXPECT_EQ(r.outcome, c.outcome) << c.final_length;
    EXPECT_EQ(fake::world().count("CloseHandle"), 1) << c.final_length;
  }
}

TEST_F(FinalPath, ShortensTheDirectoryPartAndPutsTheLastComponentBack) {
  struct Case {
    std::u16string path;
    std::u16string result;
  };
  const Case cases[] = {
      {u"C:\\Long Dir\\Long Name.exe", u"C:\\LONGDI~1\\Long Name.exe"},
      {u"C:\\Long Dir\\", u"C:\\LONGDI~1\\"},          // a trailing backslash stays
      {u"Long Dir", u"LONGDI~1"},                      // no backslash: shortened whole
      {u"C:\\Nowhere\\x.exe", u"C:\\Nowhere\\x.exe"},  // no short form
      {u"C:\\Apps\\tool.exe", u"C:\\Apps\\tool.exe"},  // already short
      {u"", u""},
  };
  for (const Case& c : cases) {
    fake::reset();
    fake::world().short_paths = {{u"C:\\Long Dir", u"C:\\LONGDI~1"},
                                 {u"Long Dir", u"LONGDI~1"},
                                 {u"C:\\Long Dir\\Long Name.exe", u"C:\\LONGDI~1\\LONGNA~1.EXE"}};
    Rewrite r = rewrite(paths::shorten_directory_part, c.path, 64);
    EXPECT_EQ(r.outcome, Outcome::returned) << fake::utf8(c.path);
    EXPECT_EQ(r.path, c.result) << fake::utf8(c.path);
  }
  // the short form's buffer is n + 1 units for the n that the first call asked for
  fake::reset();
  fake::world().short_paths = {{u"C:\\Long Dir", u"C:\\LONGDI~1"}};
  rewrite(paths::shorten_directory_part, u"C:\\Long Dir\\x", 64);
  EXPECT_EQ(fake::world().count_call("GetShortPathNameW C:\\Long Dir 0"), 1);
  EXPECT_EQ(fake::world().count_call("GetShortPathNameW C:\\Long Dir 12"), 1);
  EXPECT_EQ(fake::world().count_call("malloc 26"), 1);
}

TEST_F(FinalPath, ShortFormStepEndsTheProcessRatherThanCutThePath) {
  struct Case {
    const char* label;
    std::u16string short_form;
    size_t capacity;
    Outcome outcome;
    std::u16string result;
  };
  // "C:\D\abc" (8 units) with a capacity of 10, that is room for 9
  const Case cases[] = {
      {"everything fits exactly", u"C:\\DD", 10, Outcome::returned, u"C:\\DD\\abc"},
      {"the last component no longer fits", u"C:\\DDD", 10, Outcome::aborted, u""},
      {"only the backslash fits behind it", u"C:\\DDDDD", 10, Outcome::aborted, u""},
      {"only the short form fits", u"C:\\DDDDDD", 10, Outcome::aborted, u""},
      {"the short form does not fit", u"C:\\DDDDDDD", 10, Outcome::aborted, u""},
  };
  for (const Case& c : cases) {
    fake::reset();
    fake::world().short_paths[u"C:\\D"] = c.short_form;
    Rewrite r = rewrite(paths::shorten_directory_part, u"C:\\D\\abc", c.capacity);
    EXPECT_EQ(r.outcome, c.outcome) << c.label;
    if (c.outcome == Outcome::returned) {
      EXPECT_EQ(r.path, c.result) << c.label;
    }
  }
}

TEST_F(FinalPath, ShortFormThatChangesBetweenTheTwoCalls) {
  auto& world = fake::world();
  world.short_paths[u"C:\\Long Dir"] = u"C:\\LONGDI~1";
  // grows after the size was asked for
  world.after_call = [&](const std::string& call) {
    if (call == "GetShortPathNameW C:\\Long Dir 0" && world.count("GetShortPathNameW") == 1) {
      world.short_paths[u"C:\\Long Dir"] = u"C:\\LONGDI~10";
    }
  };
  EXPECT_EQ(rewrite(paths::shorten_directory_part, u"C:\\Long Dir\\x.exe", 64).outcome,
            Outcome::aborted);

  // vanishes after the size was asked for: the directory part stays as it was
  fake::reset();
  fake::world().short_paths[u"C:\\Long Dir"] = u"C:\\LONGDI~1";
  fake::world().fail("GetShortPathNameW", 2);
  Rewrite r = rewrite(paths::shorten_directory_part, u"C:\\Long Dir\\x.exe", 64);
  EXPECT_EQ(r.outcome, Outcome::returned);
  EXPECT_EQ(r.path, u"C:\\Long Dir\\x.exe");
}

TEST_F(FinalPath, HeapExhaustionInTheShortFormStepEndsTheProcess) {
  for (int nth : {1, 2}) {  // the last component's copy, the short form's buffer
    fake::reset();
    fake::world().short_paths[u"C:\\Long Dir"] = u"C:\\LONGDI~1";
    fake::world().fail("malloc", nth);
    EXPECT_EQ(rewrite(paths::shorten_directory_part, u"C:\\Long Dir\\x.exe", 64).outcome,
              Outcome::aborted)
        << nth;
  }
}

}  // namespace
