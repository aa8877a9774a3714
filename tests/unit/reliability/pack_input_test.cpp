// onefile-pack against hostile application directories: names from every awkward class of
// characters, trees deeper than any name can be, many files, and a file that changes while
// it is packed. Every input ends in a packed executable whose listing gives the names back
// exactly, or in one line that names the file and the reason, exit code 2 and no output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pack/pack_tool.h"
#include "tests/unit/pack/pe_builder.h"
#include "tests/unit/pack/temp_dir.h"
#include "tests/unit/pack/tool_run.h"

namespace {

namespace fs = std::filesystem;
using pack::testing::run_pack;
using pack::testing::TempDir;
using pack::testing::ToolRun;

struct App {
  TempDir dir;
  std::string stub = dir.write("stub.exe", pack::testing::build_stub());
  std::string output = dir / "out.exe";

  App() { dir.write("app/main.dll", pack::testing::build_program_dll()); }
  ToolRun pack() const {
    return run_pack({"--stub", stub, "--main", "main.dll", "-o", output, "-q", dir / "app"});
  }
  ToolRun list() const { return run_pack({"--list", output}); }
  ToolRun extract() const { return run_pack({"--extract", output, dir / "back", "-q"}); }
};

struct NameCase {
  std::string what;
  std::vector<std::string> names;  // below the application directory, UTF-8 or not
  std::string reason;              // empty: packed, and listed as written
};

std::vector<NameCase> name_cases() {
  std::vector<NameCase> cases;
  for (char c = 1; c < 0x20; ++c) {
    if (c == '\n') continue;  // its own test below
    cases.push_back(
        {"control " + std::to_string(int(c)), {std::string("a") + c + "b"}, "control character"});
  }
  for (char c : std::string("<>:\"|?*")) {
    cases.push_back(
        {std::string("character ") + c, {std::string("a") + c + "b"}, std::string("'") + c + "'"});
  }
  const std::vector<NameCase> more = {
      {"only dots", {"..."}, "dot or a blank"},
      {"directory ending in a blank", {"dir /x"}, "dot or a blank"},
      {"device", {"CON"}, "device"},
      {"device in lower case with extension", {"con.txt"}, "device"},
      {"device, blank, extension", {"Con .txt"}, "device"},
      {"device with two extensions", {"nul.tar.gz"}, "device"},
      {"device as a directory", {"x/aux/y"}, "device"},
      {"COM9", {"COM9.log"}, "device"},
      {"LPT1", {"lpt1"}, "device"},
      {"COM with superscript one", {"COM\xC2\xB9"}, "device"},
      {"LPT with superscript three", {"LPT\xC2\xB3.txt"}, "device"},
      {"lone continuation byte", {"a\x80"}, "not valid UTF-8"},
      {"overlong slash", {"a\xC0\xAF"}, "not valid UTF-8"},
      {"encoded surrogate", {"a\xED\xA0\x80"}, "not valid UTF-8"},
      {"cut sequence", {"a\xE6\x96"}, "not valid UTF-8"},
      {"beyond U+10FFFF", {"a\xF4\x90\x80\x80"}, "not valid UTF-8"},
      {"accented letters in two cases", {"\xC3\x89.txt", "\xC3\xA9.txt"}, "letter case"},
      {"final and medial sigma", {"\xCF\x83", "\xCF\x82"}, "letter case"},
      {"fullwidth letters in two cases", {"\xEF\xBC\xA1", "\xEF\xBD\x81"}, "letter case"},
      {"delete character", {"a\x7F"}, ""},
      {"leading blank and dot", {" a", ".a", ".hidden/x"}, ""},
      {"device name inside a longer name", {"CONSOLE.txt", "nul_", "com10", "lpt"}, ""},
      {"outside the basic plane", {"\xF0\x9F\x98\x80/\xF0\x9F\x98\x81.txt"}, ""},
      {"composed and decomposed", {"\xC3\xA9", "e\xCC\x81"}, ""},
      {"marks and joiners",
       {"a\xE2\x80\x8F"
        "b",
        "c\xE2\x80\x8D"
        "d"},
       ""},
      {"private use and noncharacters", {"\xEE\x80\x80", "\xEF\xBF\xBF", "\xEF\xBF\xBE"}, ""},
      {"Kelvin sign beside k", {"\xE2\x84\xAA", "k"}, ""},
      {"255-byte component", {std::string(254, 'a') + "b"}, ""},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

TEST(PackInput, NamesOfEveryAwkwardClassArePackedAsWrittenOrRefusedByName) {
  for (const NameCase& c : name_cases()) {
    App app;
    for (const std::string& name : c.names) app.dir.write("app/" + name, "x");
    const ToolRun run = app.pack();
    if (c.reason.empty()) {
      ASSERT_EQ(run.code, 0) << c.what << ": " << run.err;
      ASSERT_EQ(app.extract().code, 0) << c.what;
      for (const std::string& name : c.names) {
        EXPECT_TRUE(fs::is_regular_file(app.dir / ("back/" + name))) << c.what << ": " << name;
      }
      continue;
    }
    EXPECT_EQ(run.code, 2) << c.what;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(app.dir / "app/"), std::string::npos) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.what << ": " << run.err;
    EXPECT_FALSE(fs::exists(app.output)) << c.what;
  }
}

// The one line of a refusal must stay one line when the name it quotes holds a line feed.
TEST(PackInput, ARefusalOfANameWithALineFeedIsOneLine) {
  App app;
  app.dir.write("app/a\nb", "x");
  const ToolRun run = app.pack();
  EXPECT_EQ(run.code, 2);
  EXPECT_FALSE(fs::exists(app.output));
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("a\\x0Ab"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("control character"), std::string::npos) << run.err;
}

// A chain of directories "d/d/d/..." below the application directory, with one file at the
// bottom; made one level at a time, since the whole path may pass the system's limit.
void make_chain(const TempDir& dir, int depth) {
  int level = ::open((dir / "app").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(level, "d", 0755), 0);
    const int next = ::openat(level, "d", O_RDONLY | O_DIRECTORY);
    ::close(level);
    level = next;
  }
  const int leaf = ::openat(level, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(leaf, "x", 1), 1);
  ::close(leaf);
  ::close(level);
}

TEST(PackInput, ADeepTreeIsPackedWhileItsNamesFitAndRefusedByNameBeyond) {
  App fits;
  make_chain(fits.dir, 400);  // names of 801 units
  ASSERT_EQ(fits.pack().code, 0);
  EXPECT_NE(fits.list().out.find("\\d\\leaf\n"), std::string::npos);

  // 1200 levels: names of 2401 units, which no launcher can write. Run in a child process
  // of its own, so that a walk that overruns its stack cannot take the test binary along.
  App deep;
  make_chain(deep.dir, 1200);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The sanitizer's report of an overrun would fill the test's output: the verdict is
    // what counts.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    const ToolRun run = deep.pack();
    const std::string report = std::to_string(run.code) + "\n" + run.err;
    (void)!::write(pipe_ends[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(report.empty()) << "the packer died with status " << status;
  EXPECT_EQ(report.substr(0, 2), "2\n") << report;
  EXPECT_NE(report.find("1025 UTF-16 units long, so no name below it"), std::string::npos)
      << report;
  EXPECT_FALSE(fs::exists(deep.output));
}

TEST(PackInput, TwoThousandFilesArePackedAndListed) {
  App app;
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 50; ++f) {
      app.dir.write("app/d" + std::to_string(d) + "/f" + std::to_string(f), std::to_string(d * f));
    }
  }
  const ToolRun run = app.pack();
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string list = app.list().out;
  EXPECT_NE(list.find("\n2001 entries, "), std::string::npos) << list.substr(list.size() - 200);
}

TEST(PackInput, AFileThatChangesWhileItIsPackedIsRefusedByNameOrPackedWhole) {
  // Another thread switches the file between empty and 2 MiB for as long as the packer runs:
  // each run either refuses the file by name, or packs it at one of its two sizes.
  for (int attempt = 0; attempt < 5; ++attempt) {
    App app;
    const std::string changing = app.dir.write("app/changing.bin", std::string(2 << 20, 'c'));
    std::atomic<bool> packing{true};
    std::thread changer([&] {
      for (bool empty = true; packing; empty = !empty) {
        app.dir.write("app/changing.bin", empty ? std::string() : std::string(2 << 20, 'c'));
      }
    });
    const ToolRun run = app.pack();
    packing = false;
    changer.join();
    if (run.code == 2) {
      EXPECT_NE(run.err.find(changing), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("changed while packing"), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(app.output));
      continue;
    }
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string list = app.list().out;
    const bool whole = list.find("       0  changing.bin\n") != std::string::npos ||
                       list.find(" 2097152  changing.bin\n") != std::string::npos;
    EXPECT_TRUE(whole) << list;
  }
}

}  // namespace
