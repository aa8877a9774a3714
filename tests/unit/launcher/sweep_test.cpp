// The sweep of stale run directories, against the fake: which names are of our form, which
// directories go and which stay, and its bounds.
#include "launcher/sweep.h"

#include <gtest/gtest.h>

#include <string>

#include "launcher/run_token.h"
#include "launcher/unpack_directory.h"
#include "paths/spec_expansion.h"
#include "tests/fake/fake_system.h"
#include "tests/unit/launcher/launcher_process.h"
#include "text/wide_text.h"

namespace {

constexpr int64_t second = 10'000'000;  // 100 ns units

TEST(SweepNames, OnlyNamesTheSpecsLastComponentProduces) {
  struct Case {
    std::u16string pattern;
    std::u16string name;
    bool matches;
  };
  const Case cases[] = {
      {u"onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_4242_123456_AbCdEfGhIj_", true},
      {u"onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_1_000000_-_-_-_-_-_-", true},
      {u"onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_4242_12345_AbCdEfGhIj_", false},
      {u"onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_4242_123456_AbCdEfGhIj", false},
      {u"onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_4242_123456_AbCdEfGhIj_x", false},
      {u"onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile__123456_AbCdEfGhIj_", false},
      {u"onefile_{PID}_{TIME_US}_{RANDOM}", u"Onefile_4242_123456_AbCdEfGhIj_", false},
      {u"onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_4242_123456_AbCd.fGhIj_", false},
      {u"onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_12345678901_123456_AbCdEfGhIj_", false},
      {u"onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_-42_123456_AbCdEfGhIj_", false},
      {u"onefile_{PID}_{TIME_US}_{RANDOM}", u"", false},
      // Adjacent numbers: the match tries every split.
      {u"run_{PID}{TIME}_{RANDOM}", u"run_123456789_AbCdEfGhIj_", true},
      {u"run_{pid}_{Random}", u"run_7_AbCdEfGhIj_", true},
      {u"{RANDOM}{PID}", u"AbCdEfGhIj_12", true},
      {u"{RANDOM}{PID}", u"AbCdEfGhIj_", false},
      {u"run_{PID}_{RANDOM}_{TIME}", u"run_1_AbCdEfGhIj__1234567890123456789", true},
      {u"run_{PID}_{RANDOM}_{TIME}", u"run_1_AbCdEfGhIj__12345678901234567890", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launcher::run_directory_name_matches(c.pattern.c_str(), c.name.c_str()), c.matches)
        << fake::utf8(c.pattern) << " " << fake::utf8(c.name);
  }
}

}  // namespace

namespace {

const std::u16string temp = u"C:\\T";
const std::u16string own = u"C:\\T\\onefile_4242_000001_OwnOwnOwnOw";

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_test::start_fresh_process();
    text::copy_bounded(launcher::unpack_directory(), own.c_str(), launcher::unpack_directory_capacity);
    fake::World& w = fake::world();
    w.directories.insert(own);
    w.file_time = 1000 * second;
  }

  // A directory below C:\T with a file in it, last touched `age` seconds ago.
  std::u16string directory(const std::u16string& name, int64_t age = 120) {
    fake::World& w = fake::world();
    std::u16string path = temp + u"\\" + name;
    w.directories.insert(path);
    w.files[path + u"\\x.txt"] = "x";
    w.times[path] = w.file_time - age * second;
    return path;
  }

  static bool present(const std::u16string& path) {
    return fake::world().directories.count(path) > 0;
  }
};

TEST_F(Sweep, RemovesOnlyOldPlainDirectoriesOfOurFormThatNoLiveRunHolds) {
  fake::World& w = fake::world();
  const std::u16string stale = directory(u"onefile_100_123456_StaleStale_");
  const std::u16string live = directory(u"onefile_101_123456_LiveLiveLiv");
  char16_t token[launcher::run_token_name_capacity];
  launcher::run_token_name(u"onefile_101_123456_LiveLiveLiv", token);
  w.events[token].handles_elsewhere = 1;
  const std::u16string young = directory(u"onefile_102_123456_YoungYoungY", 59);
  const std::u16string future = directory(u"onefile_103_123456_FutureFutur", -3600);
  const std::u16string foreign = directory(u"other_104_123456_ForeignForei");
  // Its name taken by an object we may not open (another user's).
  const std::u16string undecidable = directory(u"onefile_105_123456_Undecidable");
  launcher::run_token_name(u"onefile_105_123456_Undecidable", token);
  w.events[token].handles_elsewhere = 1;
  w.events[token].foreign = true;
  // A link of our form, to a directory elsewhere, and a file of our form.
  w.directories.insert(u"C:\\elsewhere");
  w.files[u"C:\\elsewhere\\keep.txt"] = "k";
  w.links[temp + u"\\onefile_106_123456_LinkLinkLink"] = {u"C:\\elsewhere", true};
  w.times[temp + u"\\onefile_106_123456_LinkLinkLink"] = 0;
  w.files[temp + u"\\onefile_107_123456_FileFileFile"] = "f";

  launcher::sweep_run_directories();

  EXPECT_FALSE(present(stale));
  EXPECT_EQ(w.files.count(stale + u"\\x.txt"), 0u);
  for (const auto& kept : {live, young, future, foreign, undecidable, own}) {
    EXPECT_TRUE(present(kept)) << fake::utf8(kept);
  }
  EXPECT_TRUE(w.files.count(u"C:\\elsewhere\\keep.txt"));
  EXPECT_TRUE(w.links.count(temp + u"\\onefile_106_123456_LinkLinkLink"));
  EXPECT_TRUE(w.files.count(temp + u"\\onefile_107_123456_FileFileFile"));
  EXPECT_EQ(w.out + w.err, "");
}

// A stale directory's name for a number.
std::u16string stale_name(int i) {
  return u"onefile_" + fake::utf16(std::to_string(i)) + u"_123456_AAAAAAAAAAA";
}

TEST_F(Sweep, LooksAtAFewHundredEntriesForAFewSecondsAtMost) {
  for (int i = 0; i < 300; ++i) directory(stale_name(1000 + i));
  launcher::sweep_run_directories();
  int left = 0;
  for (int i = 0; i < 300; ++i) left += present(temp + u"\\" + stale_name(1000 + i));
  EXPECT_GT(left, 0);
  EXPECT_LE(300 - left, 256);

  // Each removal taking a second: five of them fit the budget.
  SetUp();
  fake::World& again = fake::world();
  for (int i = 0; i < 20; ++i) directory(stale_name(2000 + i));
  again.after_call = [](const std::string& call) {
    if (call.rfind("FindFirstFileExW", 0) == 0) fake::world().file_time += second;
  };
  launcher::sweep_run_directories();
  int removed = 0;
  for (int i = 0; i < 20; ++i) removed += !present(temp + u"\\" + stale_name(2000 + i));
  EXPECT_GE(removed, 1);
  EXPECT_LE(removed, 6);
}

TEST_F(Sweep, RunsOnAThreadOfItsOwnAndStopsWhenAskedTo) {
  fake::World& w = fake::world();
  const std::u16string first = directory(u"onefile_100_123456_FirstFirstF");
  launcher::start_sweep();
  ASSERT_EQ(w.started_threads.size(), 1u);
  EXPECT_TRUE(present(first)) << "nothing runs on the caller's thread";
  w.started_threads[0].routine(w.started_threads[0].argument);
  EXPECT_FALSE(present(first));

  // Asked to stop, it stops before the next entry; the caller waits a second at most.
  const std::u16string second_one = directory(u"onefile_101_123456_SecondSecon");
  launcher::finish_sweep();
  EXPECT_EQ(w.count_call("WaitForSingleObject 1000"), 1);
  EXPECT_EQ(w.count_call("CloseHandle sweep thread"), 1);
  launcher::sweep_run_directories();
  EXPECT_TRUE(present(second_one));
}

}  // namespace
