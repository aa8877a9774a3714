// onefile-pack against an application directory that someone else changes while it packs:
// files and directories swapped after the walk checked them (for a link to a secret outside,
// a FIFO that would hang the packer, another file), and links that reach one directory by
// many names. Every such run ends in one line naming the file, exit code 2 and no output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pack/app/app_tree.h"
#include "pack/app/app_tree_internal.h"
#include "tests/unit/pack/pe_builder.h"
#include "tests/unit/pack/temp_dir.h"
#include "tests/unit/pack/tool_run.h"

namespace {

namespace fs = std::filesystem;
using pack::testing::run_pack;
using pack::testing::TempDir;
using pack::testing::ToolRun;

// A small application in `app`, with lookalikes beside it in `outside` for the swaps to point at.
// `dir` comes first because the other members are built from it, and initialising `stub` already
// writes a file there.
struct App {
  TempDir dir;
  std::string stub = dir.write("stub.exe", pack::testing::build_stub());
  std::string app = dir / "app";
  std::string output = dir / "out/app.exe";

  App() {
    dir.write("app/main.dll", pack::testing::build_program_dll());
    dir.write("app/lib/helper.py", "print('hello')\n");
    dir.write("app/data.bin", "public data\n");
    dir.write("outside/lib/helper.py", "SECRET SECRET!\n");  // as long as app/lib/helper.py
    // Also as long as its counterpart, 12 bytes, so comparing sizes can't reveal a swap.
    dir.write("outside/data.bin", "SECRET DATA\n");
    dir.write("outside/evil.dll", pack::testing::build_program_dll({"run_code", "evil"}));
    // The output gets a directory of its own, so that checking it for emptiness also finds a
    // temporary file left beside the output.
    fs::create_directories(dir / "out");
  }
  std::vector<std::string> args() const {
    return {"--stub", stub, "--main", "main.dll", "-o", output, "-q", app};
  }
};

// The packer run in a child process of its own with `between` run after its walk: a packer
// that hangs is stopped by an alarm instead of hanging the tests.
ToolRun pack_in_child(const App& app, const std::function<void()>& between) {
  // The pipe brings the result back, since the child's memory is lost to the parent: the exit
  // code, a line feed, then the error text.
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {-1, "", "no pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);
    // Set only in the child's copy of the process, so the parent has no hook to clear afterwards.
    // Changes `between` makes to files are still seen by the parent.
    pack::set_after_walk_hook(between);
    const ToolRun run = run_pack(app.args());
    const std::string report = std::to_string(run.code) + "\n" + run.err;
    (void)!::write(pipe_ends[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string report;
  char buffer[4096];
  // Reads to the end before waiting for the child: a report larger than the pipe holds would
  // otherwise block the child while the parent waits for it. The end comes only once the parent's
  // own write end is closed too.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Code -1 matches neither 0 nor 2, so a hang or crash fails the caller's check, with the reason
  // as its error text. The alarm shows up here as signal 14.
  if (WIFSIGNALED(status))
    return {-1, "", "the packer was ended by signal " + std::to_string(WTERMSIG(status))};
  const size_t line_end = report.find('\n');
  if (line_end == std::string::npos) return {-1, "", "no report"};
  // Only the first line feed separates: "2\nfile: reason\n" gives code 2 and "file: reason\n",
  // keeping the line feed that callers count.
  return {std::stoi(report.substr(0, line_end)), "", report.substr(line_end + 1)};
}

// Writes a second file and renames it over the first, so the path leads to a different file.
// Writing into the existing one would change its content but not its identity, which is another
// case than a replacement.
void replace_with_copy(const std::string& path, const std::string& content) {
  const std::string fresh = path + ".fresh";
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  (void)!::write(fd, content.data(), content.size());
  ::close(fd);
  fs::rename(fresh, path);
}

TEST(PackSwap, WhatIsSwappedAfterTheWalkIsRefusedByNameAndNeverPacked) {
  struct Case {
    const char* what;
    std::function<void(const App&)> swap;
    std::string file;  // relative to the workspace
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a directory swapped for a link to a directory outside",
       [](const App& a) {
         fs::rename(a.app + "/lib", a.dir / "lib-moved");
         // The linked directory has a helper.py of the same name and size, so a packer that
         // followed the link would find everything it expects.
         fs::create_directory_symlink(a.dir / "outside/lib", a.app + "/lib");
       },
       "app/lib", "changed while packing (a directory was replaced by a symbolic link)"},
      {"a directory swapped for another directory",
       [](const App& a) {
         fs::rename(a.app + "/lib", a.dir / "lib-moved");
         // The new helper.py has the same 15 bytes in length as the old one, and the refusal must
         // name the directory, not the file in it.
         a.dir.write("app/lib/helper.py", "print('HELLO')\n");
       },
       "app/lib", "changed while packing (a directory was replaced by another one)"},
      {"a file swapped for a link to a file outside",
       [](const App& a) {
         fs::remove(a.app + "/data.bin");
         fs::create_symlink(a.dir / "outside/data.bin", a.app + "/data.bin");
       },
       "app/data.bin", "changed while packing (the file was replaced by a symbolic link)"},
      {"a file swapped for a FIFO",
       [](const App& a) {
         // Opening a FIFO for reading normally waits for a writer, and none ever comes; a packer
         // that did so would be ended by the alarm.
         fs::remove(a.app + "/data.bin");
         ::mkfifo((a.app + "/data.bin").c_str(), 0644);
       },
       "app/data.bin",
       "changed while packing (the file was replaced by something that is not one)"},
      {"a file swapped for another file of the same size",
       [](const App& a) { replace_with_copy(a.app + "/data.bin", "PUBLIC DATA\n"); },
       "app/data.bin", "changed while packing (the file was replaced by another one)"},
      {"the program DLL swapped for a link to a DLL outside",
       [](const App& a) {
         fs::remove(a.app + "/main.dll");
         // The target is a program DLL from the same builder, so the refusal has to come from the
         // link and not from a malformed file.
         fs::create_symlink(a.dir / "outside/evil.dll", a.app + "/main.dll");
       },
       "app/main.dll", "changed while packing (the file was replaced by a symbolic link)"},
      {"a file removed", [](const App& a) { fs::remove(a.app + "/lib/helper.py"); },
       "app/lib/helper.py", "changed while packing (the file was removed)"},
  };
  for (const Case& c : cases) {
    App app;
    const ToolRun run = pack_in_child(app, [&] { c.swap(app); });
    EXPECT_EQ(run.code, 2) << c.what << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(app.dir / c.file + ": " + c.reason), std::string::npos)
        << c.what << ": " << run.err;
    EXPECT_TRUE(fs::is_empty(app.dir / "out")) << c.what << ": no output, no temporary file";
  }

  // Nothing swapped: the same run packs.
  App app;
  // The control run: it shows that the refusals above come from the swaps and not from the child
  // process or the hook.
  EXPECT_EQ(pack_in_child(app, [] {}).code, 0);
  EXPECT_TRUE(fs::is_regular_file(app.output));
}

// These links are in place before the walk begins, so no hook or child process is needed.
TEST(PackSwap, ADirectoryReachedTwiceIsRefusedByNameLinksToFilesStay) {
  struct Case {
    const char* what;
    std::function<void(const App&)> setup;
    std::string file;  // relative to the workspace; empty: packed
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a link beside the directory it names",
       [](const App& a) { fs::create_directory_symlink("lib", a.app + "/lib2"); }, "app/lib2",
       "is the directory " + std::string("APP/lib") + " again"},
      {"two links to one directory on each of 16 levels (65,536 paths to the last)",
       [](const App& a) {
         // Every level has two links to the next, so the paths double each time: 2 to l1, 4 to l2
         // and 65,536 to l16. The refusal must already come at the first link, l0/a, before
         // following them can grow out of hand.
         for (int level = 0; level < 16; ++level) {
           const std::string here = a.app + "/l" + std::to_string(level);
           fs::create_directories(here);
           for (const char* link : {"a", "b"})
             fs::create_directory_symlink("../l" + std::to_string(level + 1), here + "/" + link);
         }
         a.dir.write("app/l16/leaf.txt", "x");
       },
       "app/l0/a", "is the directory APP/l1 again, reached a second time"},
      {"a link to its own parent",
       [](const App& a) { fs::create_directory_symlink("..", a.app + "/lib/up"); }, "app/lib/up",
       "symbolic link loop"},
      {"links to files inside",
       [](const App& a) {
         // Link targets count from the directory holding the link, hence the "../" for the one in
         // lib.
         fs::create_symlink("lib/helper.py", a.app + "/alias.py");
         fs::create_symlink("../data.bin", a.app + "/lib/data-link.bin");
       },
       "", ""},
  };
  for (const Case& c : cases) {
    App app;
    c.setup(app);
    const ToolRun run = run_pack(app.args());
    if (c.file.empty()) {
      ASSERT_EQ(run.code, 0) << c.what << ": " << run.err;
      const ToolRun list = run_pack({"--list", app.output});
      EXPECT_NE(list.out.find("  alias.py\n"), std::string::npos) << list.out;
      EXPECT_NE(list.out.find("  lib\\data-link.bin\n"), std::string::npos) << list.out;
      // The three files of the application plus the two links, each listed under its own name.
      EXPECT_NE(list.out.find("\n5 entries, "), std::string::npos) << list.out;
      continue;
    }
    // The cases are built before any App exists, so their texts carry APP where its path belongs.
    // "APP/l1" becomes the real path ending in "app/l1"; a reason without APP stays as it is.
    std::string reason = c.reason;
    if (const size_t at = reason.find("APP"); at != std::string::npos)
      reason.replace(at, 3, app.app);
    EXPECT_EQ(run.code, 2) << c.what;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(app.dir / c.file + ": " + reason), std::string::npos)
        << c.what << ": " << run.err;
    EXPECT_TRUE(fs::is_empty(app.dir / "out")) << c.what;
  }
}

}  // namespace
