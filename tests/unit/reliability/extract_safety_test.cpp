// onefile-pack --extract where someone else can write: links planted in the destination
// while it is written, a destination too small for the entries, and writes, flushes and
// closes that fail. Nothing is ever written outside the destination, and a refusal is one
// line naming the file, exit code 2, with nothing left of what was extracted.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pack/archive/extraction.h"
#include "tests/unit/pack/hostile_executable.h"
#include "tests/unit/pack/temp_dir.h"
#include "tests/unit/pack/tool_run.h"

namespace {

namespace fs = std::filesystem;
using pack::testing::HostileEntry;
using pack::testing::run_pack;
using pack::testing::TempDir;
using pack::testing::ToolRun;

// Each case builds a fresh one, so what one case plants can't reach the next. `dir` must stay the
// first member, because `dest` and `outside` are initialised from it. `dest` is only a path here:
// extraction has to create it, unless a test makes it first.
struct Workspace {
  TempDir dir;
  std::string dest = dir / "dest";
  std::string outside = dir / "outside";
  std::string executable;

  // The order of the default entries matters. lib\b.txt comes after other\x.txt, so extraction has
  // to come back to a directory it already made and left, which is the moment the swap of lib
  // relies on.
  explicit Workspace(const std::vector<HostileEntry>& entries = {{u"main.dll", "MZ.."},
                                                                 {u"lib\\a.txt", "a"},
                                                                 {u"other\\x.txt", "x"},
                                                                 {u"lib\\b.txt", "b"}}) {
    executable = pack::testing::write_hostile_executable(dir / "app.exe", entries);
    fs::create_directories(outside);
    dir.write("outside/victim", "untouched");
  }
  ToolRun extract() const { return run_pack({"--extract", executable, dest, "-q"}); }
  // Counts through the whole tree below `outside`. The victim file is there from the start, so an
  // untouched directory gives 1, not 0.
  size_t files_outside() const {
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(outside))
      count += entry.is_regular_file();
    return count;
  }
};

TEST(ExtractSafety, WritesOnlyBelowItsDirectoryWhateverIsPlantedThere) {
  struct Case {
    const char* what;
    // Written with forward slashes, as the hook receives it, although the entry itself is stored
    // with a backslash. If it matched no entry, nothing would be planted and the case would fail
    // its checks.
    std::string at;  // the entry before which to plant
    std::function<void(const Workspace&)> plant;
    std::string file;  // relative to the workspace; empty: extracted
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the destination swapped for a link to a directory outside", "main.dll",
       [](const Workspace& w) {
         // The hook runs when the destination already exists, so it can be renamed. Extraction is
         // expected to go on in the renamed directory, not to resolve the path again and land
         // behind the link.
         fs::rename(w.dest, w.dir / "dest-moved");
         fs::create_directory_symlink(w.outside, w.dest);
       },
       "", ""},
      {"a link planted where a directory goes", "lib/a.txt",
       [](const Workspace& w) { fs::create_directory_symlink(w.outside, w.dest + "/lib"); },
       "dest/lib", "changed while extracting (something else created it)"},
      {"a directory swapped for a link after a file went elsewhere", "lib/b.txt",
       [](const Workspace& w) {
         // By now lib holds a.txt, so this replaces a directory extraction made itself, unlike the
         // case above, where the link is there first.
         fs::rename(w.dest + "/lib", w.dir / "lib-moved");
         fs::create_directory_symlink(w.outside, w.dest + "/lib");
       },
       "dest/lib", "changed while extracting (a directory was replaced by a symbolic link)"},
      {"a link planted where a file goes", "lib/b.txt",
       [](const Workspace& w) { fs::create_symlink(w.outside + "/victim", w.dest + "/lib/b.txt"); },
       "dest/lib/b.txt", "changed while extracting (something else created this file)"},
  };
  for (const Case& c : cases) {
    Workspace w;
    // The hook sees each entry's relative name before that entry is written; only the one named by
    // the case triggers the planting.
    pack::set_before_entry_hook([&](const std::string& relative) {
      if (relative == c.at) c.plant(w);
    });
    const ToolRun run = w.extract();
    // The hook holds references to this round's `w` and `c`, so it must be cleared before they go
    // out of scope.
    pack::set_before_entry_hook({});
    EXPECT_EQ(w.files_outside(), 1u) << c.what << ": nothing may be written outside";
    // The file count alone would miss a write through the link to victim, which changes its
    // content but adds no file.
    EXPECT_EQ(pack::testing::read_file(w.outside + "/victim"),
              std::vector<uint8_t>({'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}))
        << c.what;
    if (c.file.empty()) {
      EXPECT_EQ(run.code, 0) << c.what << ": " << run.err;
      EXPECT_TRUE(fs::is_regular_file(w.dir / "dest-moved/lib/b.txt")) << c.what;
      continue;
    }
    EXPECT_EQ(run.code, 2) << c.what;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(w.dir / c.file + ": " + c.reason), std::string::npos)
        << c.what << ": " << run.err;
    // main.dll is complete before any of the refusals, so this shows that finished files are
    // removed again. lib/b.txt is not in the list: in the last case that name is the planted link,
    // and is_regular_file follows links.
    for (const char* made : {"main.dll", "lib/a.txt", "other/x.txt"})
      EXPECT_FALSE(fs::is_regular_file(w.dest + "/" + made)) << c.what << ": " << made << " stayed";
  }
}

// `body` in a child process; its exit code, or 77 when it says to skip.
int in_child(const std::function<int()>& body) {
  // The child leaves through _exit, so destructors and exit handlers of the copied test process
  // don't run a second time. Mounts and limits set in `body` end with the child.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  // A death by signal becomes 128 plus its number, for example 139 for signal 11, which can't be
  // mistaken for the small codes of the bodies or for 77.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ExtractSafety, RefusesWhatDoesNotFitBeforeWritingAnything) {
  // A 256 KiB file system of its own, in a mount namespace of the child's own.
  Workspace w({{u"main.dll", "MZ.."}, {u"big\\zeros.bin", std::string(1 << 20, '\0')}});
  Workspace fits({{u"main.dll", "MZ.."}, {u"small\\zeros.bin", std::string(100'000, '\0')}});
  const std::string small = w.dir / "small";
  fs::create_directories(small);
  const int code = in_child([&] {
    // The order counts: the child first gets its own namespace, then makes all mounts private, and
    // only then mounts. Otherwise the tmpfs could show up in the parent's namespace. Without the
    // privilege for this, the test is skipped.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
      return 77;
    // The expected 1052672 bytes are 1,048,576 for zeros.bin plus 4,096 for main.dll, whose 4
    // bytes count as a whole block. That is far above the 262,144 of the file system.
    const ToolRun refused = run_pack({"--extract", w.executable, small + "/back", "-q"});
    if (refused.code != 2) return 1;
    if (refused.err.find(small +
                         "/back: the entries need 1052672 bytes, but its file system has ") ==
            std::string::npos ||
        refused.err.find(" bytes free; nothing was written\n") == std::string::npos)
      return 2;
    if (fs::exists(small + "/back")) return 3;
    // Same destination, now with 100,000 bytes, or 25 blocks of 4,096, plus one for main.dll:
    // 106,496 bytes, which fit. This guards against a check that refuses too much.
    const ToolRun fitting = run_pack({"--extract", fits.executable, small + "/back", "-q"});
    if (fitting.code != 0 || fs::file_size(small + "/back/small/zeros.bin") != 100'000) return 4;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no tmpfs in a mount namespace of its own here";
  EXPECT_EQ(code, 0) << "1: not refused, 2: another message, 3: something was written, "
                        "4: what fits was refused";
}

TEST(ExtractSafety, ReportsEveryFailedWriteFlushAndCloseAndLeavesNothing) {
  struct Case {
    const char* what;
    pack::FileWriteCalls calls;
    std::string reason;
  };
  // Each set of calls starts from the defaults and replaces one, so the other steps stay real and
  // the failure has a single source.
  pack::FileWriteCalls full = pack::default_file_write_calls();
  full.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  pack::FileWriteCalls short_then_failing = pack::default_file_write_calls();
  // Takes half of what is offered until one byte is left, then fails. The 4 bytes of main.dll go
  // as 2, then 1, and the last one gets the error, so a writer must both continue after a short
  // write and report the later failure.
  short_then_failing.write = [](int fd, const void* data, size_t length) -> ssize_t {
    if (length > 1) return ::write(fd, data, length / 2);
    errno = EIO;
    return -1;
  };
  pack::FileWriteCalls taking_nothing = pack::default_file_write_calls();
  // Zero sets no errno, so it needs a message of its own; a writer that simply tried again would
  // never finish.
  taking_nothing.write = [](int, const void*, size_t) -> ssize_t { return 0; };
  pack::FileWriteCalls failing_flush = pack::default_file_write_calls();
  failing_flush.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  pack::FileWriteCalls failing_close = pack::default_file_write_calls();
  // Really closes the descriptor before reporting failure, so none leaks from the case.
  failing_close.close = [](int fd) {
    ::close(fd);
    errno = EDQUOT;
    return -1;
  };
  const std::vector<Case> cases = {
      {"the disk full", full, "cannot write: No space left on device"},
      {"a short write, then an error", short_then_failing, "cannot write: Input/output error"},
      {"a write that takes nothing", taking_nothing, "cannot write: no byte was taken"},
      {"a failing flush", failing_flush, "cannot write: Input/output error"},
      {"a failing close", failing_close, "cannot write: Disk quota exceeded"},
  };
  for (const Case& c : cases) {
    Workspace w;
    pack::set_file_write_calls(c.calls);
    const ToolRun run = w.extract();
    pack::set_file_write_calls(pack::default_file_write_calls());
    EXPECT_EQ(run.code, 2) << c.what;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(w.dest + "/main.dll: " + c.reason), std::string::npos)
        << c.what << ": " << run.err;
    // The destination didn't exist before the run, so the directory itself has to go too, not just
    // its files.
    EXPECT_FALSE(fs::exists(w.dest)) << c.what << ": the destination it made stays";
  }

  // The kernel's own refusal: a file size limit below the second entry's size, into a
  // destination that was there before (it stays, emptied).
  Workspace w({{u"main.dll", "MZ.."}, {u"data\\big.bin", std::string(200'000, 'x')}});
  fs::create_directories(w.dest);
  // The limit is set in a child because it would otherwise hold for the rest of the test process.
  // SIGXFSZ is ignored there, since by default it kills the process instead of letting the write
  // fail with EFBIG.
  const int code = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // 65,536 bytes let the 4 bytes of main.dll through and stop big.bin at 200,000, so there is
    // already a finished file to clean up.
    const rlimit limit{65536, 65536};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 77;
    const ToolRun run = w.extract();
    if (run.code != 2) return 1;
    if (run.err.find(w.dest + "/data/big.bin: cannot write: File too large\n") == std::string::npos)
      return 2;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no file size limit here";
  EXPECT_EQ(code, 0) << "1: not refused, 2: another message";
  EXPECT_TRUE(fs::is_directory(w.dest) && fs::is_empty(w.dest)) << "what was extracted stays";
}

}  // namespace
