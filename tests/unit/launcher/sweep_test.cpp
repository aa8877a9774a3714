// The sweep of stale run directories, against the fake: which names are of our form, which
// directories go and which stay (only those with a mark of ours), and its bounds.
#include "launcher/sweep.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher/run_mark.h"
#include "launcher/run_token.h"
#include "launcher/unpack_directory.h"
#include "paths/spec_expansion.h"
#include "payload/owner_only_descriptor.h"
#include "tests/fake/fake_system.h"
#include "tests/unit/launcher/descriptors.h"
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

// Whatever the last component of a spec is, the sweep reads it as the expansion does: the
// name a run's expansion gives its directory is one the sweep recognises. Braces the packer
// refuses are read the same way too, should a stub ever carry them.
TEST(SweepNames, RecogniseEveryNameTheExpansionGives) {
  const std::u16string patterns[] = {
      u"onefile_{PID}_{TIME_US}_{RANDOM}",
      u"run_{pid}_{Random}_{time}_{Time_Us}",
      u"{PID}{TIME}{TIME_US}{RANDOM}x",
      u"{x{PID}_{RANDOM}_run",  // an abandoned token is nothing
      u"{{run_{PID}_{RANDOM}",
      u"run_{PID}_{RANDOM}_{TIME",  // so is one still open at the end
      u"a}b_{PID}_{RANDOM}",        // a stray brace is itself
      u"run_{PID}_{RANDOM}}",
  };
  for (const std::u16string& pattern : patterns) {
    launcher_test::start_fresh_process();
    fake::World& w = fake::world();
    w.spec_slot = u"{TEMP}\\" + pattern;
    w.random_bytes = {0xFB, 0xEF, 0xBE, 0xFB, 0xEF, 0xBE, 0xFB, 0xEF};  // "----------8"
    launcher::ProcessState& state = launcher::process_state();
    launcher::expand_unpack_directory(state.unpack_directory, state.own_path,
                                      state.fresh_run_values);
    std::u16string directory = state.unpack_directory.path;
    std::u16string name = directory.substr(directory.rfind(u'\\') + 1);
    EXPECT_TRUE(launcher::run_directory_name_matches(pattern.c_str(), name.c_str()))
        << fake::utf8(pattern) << " gave " << fake::utf8(name);
  }
}

}  // namespace

namespace {

const std::u16string temp = u"C:\\T";
const std::u16string own = u"C:\\T\\onefile_4242_000001_OwnOwnOwnOw";

using launcher_test::other_user;
using launcher_test::owner_only;

std::string mark_content(const std::u16string& name) {
  char out[launcher::run_mark_content_capacity];
  return std::string(out, launcher::run_mark_content(name.c_str(), out));
}

// The sweep as the parent's thread runs it, beside the own unpack directory.
void sweep_beside_own_directory() {
  launcher::ProcessState& state = launcher::process_state();
  launcher::sweep_run_directories(state.unpack_directory.path, state.sweep.stop_requested);
}

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_test::start_fresh_process();
    text::copy_bounded(launcher::process_state().unpack_directory.path, own.c_str(),
                       launcher::unpack_directory_capacity);
    fake::World& w = fake::world();
    w.directories.insert(own);
    w.descriptors[own] = owner_only(w.user_sid);
    w.file_time = 1000 * second;
  }

  // A run directory below C:\T as the launcher leaves it, with a file in it and its mark
  // beside it, both last touched `age` seconds ago.
  std::u16string directory(const std::u16string& name, int64_t age = 120) {
    std::u16string path = unmarked(name, age);
    fake::World& w = fake::world();
    w.descriptors[path] = owner_only(w.user_sid);
    w.files[mark_of(path)] = mark_content(name);
    w.times[mark_of(path)] = w.file_time - age * second;
    return path;
  }

  // A directory of that name made by anyone else: no mark, the descriptor it inherits.
  std::u16string unmarked(const std::u16string& name, int64_t age = 120) {
    fake::World& w = fake::world();
    std::u16string path = temp + u"\\" + name;
    w.directories.insert(path);
    w.files[path + u"\\x.txt"] = "x";
    w.times[path] = w.file_time - age * second;
    return path;
  }

  static std::u16string mark_of(const std::u16string& path) {
    return path + launcher::run_mark_suffix;
  }

  static bool present(const std::u16string& path) {
    return fake::world().directories.count(path) > 0;
  }
  static bool has_mark(const std::u16string& path) {
    return fake::world().files.count(mark_of(path)) > 0;
  }

  static void hold_token(const std::u16string& name, bool foreign = false) {
    char16_t token[launcher::run_token_name_capacity];
    launcher::run_token_name(name.c_str(), token);
    fake::world().events[token].handles_elsewhere = 1;
    fake::world().events[token].foreign = foreign;
  }
};

TEST_F(Sweep, RemovesOnlyOldMarkedDirectoriesOfOursThatNoLiveRunHolds) {
  fake::World& w = fake::world();
  const std::u16string stale = directory(u"onefile_100_123456_StaleStale_");
  // Emptied a moment ago by an earlier sweep that could not finish it: the mark tells its age.
  const std::u16string emptied = directory(u"onefile_104_123456_EmptiedEmpt");
  w.files.erase(emptied + u"\\x.txt");
  w.times[emptied] = w.file_time - 1 * second;
  struct Kept {
    const char* why;
    std::u16string name;
    std::function<void(const std::u16string& path)> arrange;
  };
  const Kept kept[] = {
      {"a live run", u"onefile_101_123456_LiveLiveLiv",
       [](const std::u16string& path) { hold_token(path.substr(temp.size() + 1)); }},
      {"a young mark", u"onefile_112_123456_YoungMarkYo",
       [](const std::u16string& path) {
         fake::world().times[mark_of(path)] = 1000 * second - 59 * second;
       }},
      {"a mark from the future", u"onefile_103_123456_FutureFutur",
       [](const std::u16string& path) {
         fake::world().times[mark_of(path)] = 1000 * second + 3600 * second;
       }},
      {"a token we may not open (another user's)", u"onefile_105_123456_Undecidable",
       [](const std::u16string& path) { hold_token(path.substr(temp.size() + 1), true); }},
      {"no mark: made by hand, by an earlier launcher, or by a run without a token",
       u"onefile_106_123456_NoMarkNoMar",
       [](const std::u16string& path) { fake::world().files.erase(mark_of(path)); }},
      {"a mark of another scheme", u"onefile_107_123456_OtherScheme",
       [](const std::u16string& path) { fake::world().files[mark_of(path)] = "another mark\r\n"; }},
      {"another directory's mark", u"onefile_108_123456_WrongMarkWr",
       [](const std::u16string& path) {
         fake::world().files[mark_of(path)] = mark_content(u"onefile_100_123456_StaleStale_");
       }},
      {"a mark with more after it", u"onefile_113_123456_LongerMarkL",
       [](const std::u16string& path) { fake::world().files[mark_of(path)] += "x"; }},
      {"a mark that is a directory", u"onefile_114_123456_MarkIsADire",
       [](const std::u16string& path) {
         fake::world().files.erase(mark_of(path));
         fake::world().directories.insert(mark_of(path));
       }},
      {"a mark another user owns", u"onefile_109_123456_OthersMarkO",
       [](const std::u16string& path) {
         fake::world().descriptors[mark_of(path)] = owner_only(other_user);
       }},
      {"a directory another user owns", u"onefile_110_123456_OthersDirOt",
       [](const std::u16string& path) {
         fake::world().descriptors[path] = owner_only(other_user);
       }},
      {"a directory with the DACL it inherits rather than ours", u"onefile_111_123456_InheritedDa",
       [](const std::u16string& path) { fake::world().descriptors.erase(path); }},
  };
  for (const Kept& k : kept) k.arrange(directory(k.name));
  // A link of our form, to a directory elsewhere, with a mark; a file of our form with one.
  w.directories.insert(u"C:\\elsewhere");
  w.files[u"C:\\elsewhere\\keep.txt"] = "k";
  const std::u16string link = temp + u"\\onefile_120_123456_LinkLinkLink";
  w.links[link] = {u"C:\\elsewhere", true};
  w.files[mark_of(link)] = mark_content(u"onefile_120_123456_LinkLinkLink");
  const std::u16string file = temp + u"\\onefile_121_123456_FileFileFile";
  w.files[file] = "f";
  w.files[mark_of(file)] = mark_content(u"onefile_121_123456_FileFileFile");

  sweep_beside_own_directory();

  EXPECT_FALSE(present(stale));
  EXPECT_FALSE(has_mark(stale)) << "the mark goes with its directory";
  EXPECT_FALSE(present(emptied));
  EXPECT_EQ(w.files.count(stale + u"\\x.txt"), 0u);
  for (const Kept& k : kept) {
    EXPECT_TRUE(present(temp + u"\\" + k.name)) << k.why;
    EXPECT_TRUE(w.files.count(temp + u"\\" + k.name + u"\\x.txt")) << k.why;
  }
  EXPECT_TRUE(present(own));
  EXPECT_TRUE(w.files.count(u"C:\\elsewhere\\keep.txt"));
  EXPECT_TRUE(w.links.count(link));
  EXPECT_TRUE(w.files.count(file));
  EXPECT_EQ(w.out + w.err, "");
}

TEST_F(Sweep, NeverTouchesAFolderWithoutAMarkWhateverItsName) {
  // The spec's last component takes names that people give their own folders.
  fake::World& w = fake::world();
  w.spec_slot = u"{PROGRAM_DIR}\\{PID}_{RANDOM}";
  const std::u16string folders[] = {u"2024_Screenshots", u"1_tax-returns", u"12_thesis-v3-1"};
  for (const auto& name : folders) {
    ASSERT_TRUE(launcher::run_directory_name_matches(u"{PID}_{RANDOM}", name.c_str()))
        << fake::utf8(name);
    unmarked(name, 3600);
  }
  sweep_beside_own_directory();
  for (const auto& name : folders) {
    EXPECT_TRUE(present(temp + u"\\" + name)) << fake::utf8(name);
    EXPECT_TRUE(w.files.count(temp + u"\\" + name + u"\\x.txt")) << fake::utf8(name);
  }
}

TEST_F(Sweep, RemovesTheMarkOfARunThatEndedBeforeItsDirectoryWasMade) {
  fake::World& w = fake::world();
  const std::u16string orphan = temp + u"\\onefile_130_123456_OrphanMarkO";
  w.files[mark_of(orphan)] = mark_content(u"onefile_130_123456_OrphanMarkO");
  w.times[mark_of(orphan)] = w.file_time - 120 * second;
  const std::u16string young = temp + u"\\onefile_131_123456_YoungOrphan";
  w.files[mark_of(young)] = mark_content(u"onefile_131_123456_YoungOrphan");
  w.times[mark_of(young)] = w.file_time - 30 * second;
  sweep_beside_own_directory();
  EXPECT_FALSE(has_mark(orphan));
  EXPECT_TRUE(has_mark(young));
}

TEST_F(Sweep, DoesNothingWhenItsOwnDirectoryIsNotProtectedLikeOurs) {
  // Nothing to compare the others with: a file system that keeps no owner-only DACL.
  fake::World& w = fake::world();
  const std::u16string stale = directory(u"onefile_100_123456_StaleStale_");
  w.descriptors[own] = owner_only(other_user);
  sweep_beside_own_directory();
  EXPECT_TRUE(present(stale));
}

// A stale directory's name for a number.
std::u16string stale_name(int i) {
  return u"onefile_" + fake::utf16(std::to_string(i)) + u"_123456_AAAAAAAAAAA";
}

TEST_F(Sweep, LooksAtAFewHundredMarksForAFewSecondsAtMost) {
  for (int i = 0; i < 300; ++i) directory(stale_name(1000 + i));
  sweep_beside_own_directory();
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
  sweep_beside_own_directory();
  int removed = 0;
  for (int i = 0; i < 20; ++i) removed += !present(temp + u"\\" + stale_name(2000 + i));
  EXPECT_GE(removed, 1);
  EXPECT_LE(removed, 6);
}

TEST_F(Sweep, ReachesItsRunsWhateverElseTheTemporaryDirectoryHolds) {
  // Hundreds of other entries, listed before ours, count for nothing.
  fake::World& w = fake::world();
  for (int i = 0; i < 600; ++i) {
    std::u16string name = u"a" + fake::utf16(std::to_string(10000 + i));
    if (i % 2) {
      w.files[temp + u"\\" + name + u".tmp"] = "t";
    } else {
      w.directories.insert(temp + u"\\" + name);
    }
  }
  const std::u16string stale = directory(u"onefile_100_123456_StaleStale_");
  sweep_beside_own_directory();
  EXPECT_FALSE(present(stale));
  EXPECT_EQ(w.count_call("FindFirstFileExW C:\\T\\onefile_*.vorlex-onefile-run"), 1);
}

// The thread has its context from its argument alone: a sweep started for a directory keeps
// to it, and to its own stop request, whatever else the process holds meanwhile.
TEST_F(Sweep, ItsThreadWorksOnTheSweepItWasStartedWith) {
  fake::World& w = fake::world();
  const std::u16string stale = directory(u"onefile_100_123456_StaleStale_");
  launcher::Sweep started;
  const std::u16string own_directory(launcher::process_state().unpack_directory.path);
  launcher::start_sweep(started, own_directory.c_str());
  launcher::process_state().unpack_directory.path[0] = 0;
  launcher::process_state().sweep.stop_requested.store(true);
  ASSERT_EQ(w.started_threads.size(), 1u);
  EXPECT_EQ(w.started_threads[0].argument, &started);
  w.started_threads[0].routine(w.started_threads[0].argument);
  EXPECT_FALSE(present(stale));
  launcher::finish_sweep(started);
  EXPECT_TRUE(started.stop_requested.load());
  EXPECT_EQ(started.thread, nullptr);
}

TEST_F(Sweep, RunsOnAThreadOfItsOwnAndStopsWhenAskedTo) {
  fake::World& w = fake::world();
  const std::u16string first = directory(u"onefile_100_123456_FirstFirstF");
  launcher::start_sweep(launcher::process_state().sweep,
                        launcher::process_state().unpack_directory.path);
  ASSERT_EQ(w.started_threads.size(), 1u);
  EXPECT_TRUE(present(first)) << "nothing runs on the caller's thread";
  w.started_threads[0].routine(w.started_threads[0].argument);
  EXPECT_FALSE(present(first));

  // Asked to stop, it stops before the next entry; the caller waits a second at most.
  const std::u16string second_one = directory(u"onefile_101_123456_SecondSecon");
  launcher::finish_sweep(launcher::process_state().sweep);
  EXPECT_EQ(w.count_call("WaitForSingleObject 1000"), 1);
  EXPECT_EQ(w.count_call("CloseHandle thread"), 1);
  sweep_beside_own_directory();
  EXPECT_TRUE(present(second_one));
}

}  // namespace
