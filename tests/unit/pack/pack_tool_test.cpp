// onefile-pack as the user meets it: every refusal in one table, the same bytes for the
// same input, --list and --extract, and no half-made output when a write is cut off.
#include "pack/pack_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pack/app/windows_names.h"
#include "pack/archive/archive_writer.h"
#include "pack/archive/executable_writer.h"
#include "pack/archive/packed_exe.h"
#include "pack/output_file.h"
#include "pack/pack_error.h"
#include "pack/printable.h"
#include "pack/utf.h"
#include "pe_builder.h"
#include "temp_dir.h"
#include "tests/unit/payload/blob_builder.h"
#include "tool_run.h"

namespace pack {
namespace {

namespace fs = std::filesystem;
using testing::PeSpec;
using testing::run_pack;
using testing::TempDir;
using testing::ToolRun;

// A stub and an application directory with a good program DLL and a few files.
struct Workspace {
  TempDir dir;
  std::string stub = dir.write("stub.exe", testing::build_stub());
  std::string app = dir / "app";
  std::string output = dir / "out/app.exe";

  Workspace() {
    dir.write("app/main.dll", testing::build_program_dll());
    dir.write("app/lib/helper.py", "print('hello')\n");
    dir.write("app/data/empty.bin", "");
    fs::create_directories(dir / "out");
  }
  std::vector<std::string> args(const std::string& main = "main.dll") const {
    return {"--stub", stub, "--main", main, "-o", output, "-q", app};
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "out"))
      names.push_back(entry.path().filename());
    return names;
  }
};

TEST(PackTool, RefusesBadInputsWithOneLineNamingTheFileAndWritesNothing) {
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(Workspace&)> setup;  // the arguments
    std::string file;                                           // relative to the workspace
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no APP_DIR",
       [](Workspace& w) {
         fs::remove_all(w.app);
         return w.args();
       },
       "app", "No such file"},
      {"APP_DIR only empty directories",
       [](Workspace& w) {
         fs::remove_all(w.app);
         fs::create_directories(w.app + "/a/b");
         return w.args();
       },
       "app", "holds no files"},
      {"--main absent", [](Workspace& w) { return w.args("nothere.dll"); }, "app/nothere.dll",
       "names no file"},
      {"--main a directory", [](Workspace& w) { return w.args("lib"); }, "app/lib",
       "names a directory"},
      {"--main outside APP_DIR", [](Workspace& w) { return w.args("../stub.exe"); },
       "app/../stub.exe", "inside APP_DIR"},
      {"--main not PE", [](Workspace& w) { return w.args("lib/helper.py"); }, "app/lib/helper.py",
       "not a PE file"},
      {"--main x86-64, --stub x86",
       [](Workspace& w) {
         w.dir.write("app/main.dll", testing::build_program_dll({"run_code"}, {}, true));
         return w.args();
       },
       "stub.exe", "an x86 stub, but the program DLL is an x86-64 DLL; use an x86-64 stub"},
      {"--main x86, --stub x86-64",
       [](Workspace& w) {
         w.dir.write("stub.exe", testing::build_stub_x64());
         return w.args();
       },
       "stub.exe", "an x86-64 stub, but the program DLL is an x86 DLL; use an x86 stub"},
      {"--main ARM64",
       [](Workspace& w) {
         PeSpec spec;
         spec.x64().machine = 0xAA64;
         spec.dll = true;
         spec.exports = {"run_code"};
         w.dir.write("app/main.dll", testing::build_pe(spec));
         return w.args();
       },
       "app/main.dll", ": an ARM64 DLL; this onefile-pack makes x86 and x86-64 executables"},
      {"--main ARM64EC",
       [](Workspace& w) {
         PeSpec spec;
         spec.x64().hybrid_metadata = true;
         spec.dll = true;
         spec.exports = {"run_code"};
         w.dir.write("app/main.dll", testing::build_pe(spec));
         return w.args();
       },
       "app/main.dll", ": an ARM64EC DLL; this onefile-pack makes x86 and x86-64 executables"},
      {"--main IA-64",
       [](Workspace& w) {
         PeSpec spec;
         spec.x64().machine = 0x0200;
         spec.dll = true;
         spec.exports = {"run_code"};
         w.dir.write("app/main.dll", testing::build_pe(spec));
         return w.args();
       },
       "app/main.dll", ": an IA-64 DLL; this onefile-pack makes x86 and x86-64 executables"},
      {"--main PE32 header on x86-64",
       [](Workspace& w) {
         PeSpec spec;
         spec.machine = 0x8664;
         spec.dll = true;
         spec.exports = {"run_code"};
         w.dir.write("app/main.dll", testing::build_pe(spec));
         return w.args();
       },
       "app/main.dll", "not a valid PE file (a PE32 optional header for an x86-64 image)"},
      {"--main an EXE",
       [](Workspace& w) {
         PeSpec spec;
         spec.exports = {"run_code"};
         w.dir.write("app/main.dll", testing::build_pe(spec));
         return w.args();
       },
       "app/main.dll", "not a DLL"},
      {"--main exports nothing",
       [](Workspace& w) {
         w.dir.write("app/main.dll", testing::build_program_dll({}));
         return w.args();
       },
       "app/main.dll", "does not export \"run_code\""},
      {"--main exports others",
       [](Workspace& w) {
         w.dir.write("app/main.dll", testing::build_program_dll({"run", "run_code_x", "Run_code"}));
         return w.args();
       },
       "app/main.dll", "does not export \"run_code\""},
      {"--main decorated",
       [](Workspace& w) {
         w.dir.write("app/main.dll", testing::build_program_dll({"init", "run_code@12"}));
         return w.args();
       },
       "app/main.dll",
       "\"run_code@12\", not \"run_code\" (a decorated __stdcall name); link with -Wl,--kill-at"},
      {"--main decorated with underscore",
       [](Workspace& w) {
         w.dir.write("app/main.dll", testing::build_program_dll({"_run_code@12"}));
         return w.args();
       },
       "app/main.dll", "-Wl,--kill-at or name run_code in a .def file"},
      {"reserved device name",
       [](Workspace& w) {
         w.dir.write("app/lib/aux.py", "x");
         return w.args();
       },
       "app/lib/aux.py", "device"},
      {"trailing dot",
       [](Workspace& w) {
         w.dir.write("app/notes./x", "x");
         return w.args();
       },
       "app/notes./x", "dot or a blank"},
      {"forbidden character",
       [](Workspace& w) {
         w.dir.write("app/what?.txt", "x");
         return w.args();
       },
       "app/what?.txt", "'?'"},
      {"backslash in a name",
       [](Workspace& w) {
         w.dir.write("app/a\\b", "x");
         return w.args();
       },
       "app/a\\b", "'\\'"},
      {"not UTF-8",
       [](Workspace& w) {
         w.dir.write("app/bad\xFF", "x");
         return w.args();
       },
       "app/bad\\xFF", "not valid UTF-8"},
      {"name too long",
       [](Workspace& w) {
         w.dir.write("app/" + std::string(250, 'd') + "/" + std::string(250, 'e') + "/" +
                         std::string(250, 'f') + "/" + std::string(250, 'g') + "/" +
                         std::string(20, 'h'),
                     "x");
         return w.args();
       },
       "app/" + std::string(250, 'd'), "1024 UTF-16 units long"},
      {"names equal but for case",
       [](Workspace& w) {
         w.dir.write("app/lib/Helper.py", "y");
         return w.args();
       },
       "app/lib/helper.py", "differs only in letter case"},
      {"symbolic link out of APP_DIR",
       [](Workspace& w) {
         fs::create_symlink(w.stub, w.app + "/stub-link");
         return w.args();
       },
       "app/stub-link", "outside the application directory"},
      {"symbolic link loop",
       [](Workspace& w) {
         fs::create_directory_symlink("..", w.app + "/lib/up");
         return w.args();
       },
       "app/lib/up", "loop"},
      {"dangling symbolic link",
       [](Workspace& w) {
         fs::create_symlink("gone", w.app + "/lib/gone-link");
         return w.args();
       },
       "app/lib/gone-link", "dangling"},
      {"FIFO",
       [](Workspace& w) {
         ::mkfifo((w.app + "/lib/pipe").c_str(), 0600);
         return w.args();
       },
       "app/lib/pipe", "neither a regular file nor a directory"},
      {"stub not a stub",
       [](Workspace& w) {
         w.stub = w.dir.write("other.dll", testing::build_program_dll());
         return w.args();
       },
       "other.dll", "not a launcher stub"},
      {"stub already packed",
       [](Workspace& w) {
         PeSpec spec;
         spec.locator = PeSpec::Locator::packed;
         w.stub = w.dir.write("packed.exe", testing::build_pe(spec));
         return w.args();
       },
       "packed.exe", "already holds a payload"},
      {"stub missing",
       [](Workspace& w) {
         fs::remove(w.stub);
         return w.args();
       },
       "stub.exe", "no such file"},
      {"output is a directory",
       [](Workspace& w) {
         fs::create_directories(w.output);
         return w.args();
       },
       "out/app.exe", "is a directory"},
      {"output directory missing",
       [](Workspace& w) {
         w.output = w.dir / "out/missing/app.exe";
         return w.args();
       },
       "out/missing/app.exe", "cannot create"},
      {"output is an input",
       [](Workspace& w) {
         w.output = w.app + "/lib/helper.py";
         return w.args();
       },
       "app/lib/helper.py", "one of the files being packed"},
  };
  for (const Case& c : cases) {
    Workspace w;
    const auto args = c.setup(w);
    const std::vector<std::string> before = w.leftovers();
    const ToolRun run = run_pack(args);
    EXPECT_EQ(run.code, 2) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(w.dir / c.file), std::string::npos) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.what << ": " << run.err;
    EXPECT_FALSE(fs::exists(w.dir / "out/app.exe") && fs::is_regular_file(w.dir / "out/app.exe"))
        << c.what;
    EXPECT_EQ(w.leftovers(), before) << c.what << ": no temporary file may stay";
  }
}

// The first run would write it there and the next one would pack it: refused at once.
TEST(PackTool, AnOutputInsideTheApplicationIsRefusedTheFirstTimeToo) {
  for (const std::string output : {"app/new.exe", "app/lib/../lib/new.exe", "into-app/new.exe"}) {
    Workspace w;
    fs::create_directory_symlink(w.app, w.dir / "into-app");
    w.output = w.dir / output;
    const ToolRun run = run_pack(w.args());
    EXPECT_EQ(run.code, 2) << output;
    EXPECT_EQ(run.err, "onefile-pack: " + w.output +
                           ": is inside APP_DIR, so it would be one of the files being packed; "
                           "choose another output\n");
    EXPECT_FALSE(fs::exists(w.app + "/new.exe")) << output;
    EXPECT_FALSE(fs::exists(w.app + "/lib/new.exe")) << output;
  }
}

TEST(PackTool, AnOutputNameWindowsCannotHoldIsRefusedAsInsideTheApplication) {
  for (const std::string name :
       {"con.exe", "NUL", "Aux.txt", "app.exe.", "app.exe ", "a?b.exe", "a<b>.exe", "pipe|.exe"}) {
    Workspace w;
    w.output = w.dir / ("out/" + name);
    const ToolRun run = run_pack(w.args());
    EXPECT_EQ(run.code, 2) << name;
    EXPECT_EQ(run.err, "onefile-pack: " + printable_name(w.output) + ": its name " +
                           *windows_name_problem(name) + "\n");
    EXPECT_TRUE(w.leftovers().empty()) << name;
  }
}

TEST(PackTool, AnOutputWithoutExeIsNotedUnlessQuiet) {
  const struct {
    const char* name;
    bool quiet;
    bool noted;
  } cases[] = {
      {"app", false, true}, {"app.bin", false, true},  {"app.exe.old", false, true},
      {"app", true, false}, {"APP.EXE", false, false}, {"app.Exe", false, false},
  };
  for (const auto& c : cases) {
    Workspace w;
    w.output = w.dir / ("out/" + std::string(c.name));
    std::vector<std::string> args = w.args();
    if (!c.quiet) args.erase(std::find(args.begin(), args.end(), "-q"));
    const ToolRun run = run_pack(args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(w.output)) << c.name;
    const std::string note = "onefile-pack: note: " + w.output +
                             ": has no .exe extension, so Windows will not start it by a double "
                             "click\n";
    EXPECT_EQ(run.err.find(note) != std::string::npos, c.noted) << c.name << ": " << run.err;
  }
}

TEST(PackTool, NotesNamesPastMaxPathOnceUnlessQuiet) {
  const std::string long_dir = std::string(100, 'd') + "/" + std::string(100, 'e');
  for (const bool quiet : {false, true}) {
    Workspace w;
    w.dir.write("app/" + long_dir + "/one.txt", "1");
    w.dir.write("app/" + long_dir + "/two.txt", "2");
    std::vector<std::string> args = w.args();
    if (!quiet) args.erase(std::find(args.begin(), args.end(), "-q"));
    const ToolRun run = run_pack(args);
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string note = "onefile-pack: note: " + w.app + "/" + long_dir +
                             "/one.txt and 1 more name unpack to paths past 259 UTF-16 units "
                             "under a typical temp directory; such names unpack and are removed "
                             "fine by the launcher, only tools that are not long-path aware may "
                             "struggle\n";
    if (quiet) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(run.err.starts_with(note)) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << "the note, the summary";
    }
  }
}

TEST(PackTool, RefusesUnreadableFiles) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Workspace w;
  const std::string secret = w.dir.write("app/lib/secret.txt", "x");
  fs::permissions(secret, fs::perms::none);
  const ToolRun run = run_pack(w.args());
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find(secret + ": Permission denied"), std::string::npos) << run.err;
  EXPECT_TRUE(w.leftovers().empty());
}

TEST(PackTool, RefusesBadUsageWithExitCode2) {
  Workspace w;
  const std::vector<std::vector<std::string>> usages = {
      {},
      {"--main", "main.dll", w.app},
      {"-o", w.output, w.app},
      {"--main", "main.dll", "-o", w.output},
      {"--main", "main.dll", "-o", w.output, w.app, w.app},
      {"--level", "0", "--main", "main.dll", "-o", w.output, w.app},
      {"--level", "23", "--main", "main.dll", "-o", w.output, w.app},
      {"--threads", "many", "--main", "main.dll", "-o", w.output, w.app},
      {"--frobnicate"},
      {"--list"},
      {"--extract", w.output},
  };
  for (const auto& args : usages) {
    const ToolRun run = run_pack(args);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(args);
    EXPECT_NE(run.err.find("(see --help)\n"), std::string::npos) << run.err;
    EXPECT_TRUE(w.leftovers().empty());
  }
}

TEST(PackTool, HelpAndVersion) {
  const ToolRun help = run_pack({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with(
      "Usage: onefile-pack [options] --main PROGRAM_DLL -o OUTPUT.exe APP_DIR\n"));
  EXPECT_NE(help.out.find("empty directories are dropped"), std::string::npos);
  const ToolRun version = run_pack({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("onefile-pack ")) << version.out;
}

// Enough to fill several zstd jobs, so that threads really work in parallel.
std::vector<uint8_t> mixed_content(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525 + 1013904223;
    bytes[i] = (i / 4096) % 3 == 0 ? uint8_t(seed >> 24) : uint8_t("the quick brown fox "[i % 20]);
  }
  return bytes;
}

TEST(PackTool, SameInputGivesTheSameBytesWhateverTheThreadsOrFileSystemOrder) {
  TempDir dir;
  const std::string stub = dir.write("stub.exe", testing::build_stub());
  const std::vector<std::string> names = {"main.dll", "z/last.bin", "a/first.bin", "m/middle.txt",
                                          "b.bin"};
  // The same tree, its files created in opposite orders.
  for (const std::string& tree : {std::string("one"), std::string("two")}) {
    for (size_t k = 0; k < names.size(); ++k) {
      const size_t i = tree == "one" ? k : names.size() - 1 - k;
      dir.write(tree + "/" + names[i],
                i == 0 ? testing::build_program_dll() : mixed_content(3'000'000, uint32_t(i)));
    }
  }
  std::vector<std::vector<uint8_t>> outputs;
  for (const auto& [tree, threads] : {std::pair("one", "1"), std::pair("one", "1"),
                                      std::pair("one", "4"), std::pair("two", "3")}) {
    const std::string output = dir / "out.exe";
    const ToolRun run = run_pack({"--stub", stub, "--main", "main.dll", "--threads", threads, "-o",
                                  output, "-q", dir / tree});
    ASSERT_EQ(run.code, 0) << run.err;
    outputs.push_back(testing::read_file(output));
  }
  for (size_t i = 1; i < outputs.size(); ++i)
    EXPECT_TRUE(outputs[i] == outputs[0]) << "run " << i << " differs";
}

TEST(PackTool, ListAndExtractGiveBackTheTree) {
  TempDir dir;
  const std::string stub = dir.write("stub.exe", testing::build_stub());
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"prog/main.dll", testing::build_program_dll()},
      {"a.txt", {'a'}},
      {"empty", {}},
      {"lib/deep/er/empty.dat", {}},
      {"lib/deep/x.bin", mixed_content(200'000, 5)},
      {"\xC3\xA9t\xC3\xA9/\xE6\x96\x87\xE4\xBB\xB6.txt", {'u', 't', 'f'}},
  };
  for (const auto& [name, content] : files) dir.write("app/" + name, content);
  fs::create_directories(dir / "app/empty-dir/inside");
  const std::string output = dir / "app.exe";
  const ToolRun pack =
      run_pack({"--stub", stub, "--main", "./prog//main.dll", "-o", output, dir / "app"});
  ASSERT_EQ(pack.code, 0) << pack.err;
  EXPECT_NE(pack.err.find("6 files"), std::string::npos) << pack.err;
  EXPECT_EQ(fs::status(output).permissions() & fs::perms::all, fs::perms(0755));

  const ToolRun list = run_pack({"--list", output});
  ASSERT_EQ(list.code, 0) << list.err;
  const std::string program_dll_size = std::to_string(files[0].second.size());
  EXPECT_EQ(list.out, std::string(12 - program_dll_size.size(), ' ') + program_dll_size +
                          "  prog\\main.dll  (program DLL)  unsigned\n"
                          "           1  a.txt\n"
                          "           0  empty\n"
                          "           0  lib\\deep\\er\\empty.dat\n"
                          "      200000  lib\\deep\\x.bin\n"
                          "           3  \xC3\xA9t\xC3\xA9\\\xE6\x96\x87\xE4\xBB\xB6.txt\n"
                          "6 entries, " +
                          std::to_string(200'000 + 1 + 3 + files[0].second.size()) +
                          " bytes\n"
                          "architecture: x86\n"
                          "signature: unsigned\n");

  const ToolRun extract = run_pack({"--extract", output, dir / "back", "-q"});
  ASSERT_EQ(extract.code, 0) << extract.err;
  size_t found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "back"))
    found += entry.is_regular_file();
  EXPECT_EQ(found, files.size());
  for (const auto& [name, content] : files)
    EXPECT_EQ(testing::read_file(dir / ("back/" + name)), content) << name;
  EXPECT_FALSE(fs::exists(dir / "back/empty-dir"));

  const ToolRun again = run_pack({"--extract", output, dir / "back"});
  EXPECT_EQ(again.code, 2);
  EXPECT_NE(again.err.find("not an empty directory"), std::string::npos) << again.err;
}

// A payload changed after packing, as a byte flipped on the way down: --list and --extract
// find it, say so in one line with exit code 2 and write nothing, not even the entries the
// list had read before the damage showed. A payload packed before the frame carried a
// checksum still lists and extracts.
TEST(PackTool, ListAndExtractRefuseADamagedPayloadAndWriteNothing) {
  TempDir dir;
  const std::string stub = dir.write("stub.exe", testing::build_stub());
  dir.write("app/main.dll", testing::build_program_dll());
  std::vector<uint8_t> noise(300'000);
  uint32_t state = 7;
  for (uint8_t& b : noise) b = uint8_t((state = state * 1103515245 + 12345) >> 16);
  dir.write("app/noise.bin", noise);  // stored as it is: a changed byte in it decodes
  dir.write("app/z.txt", "last\n");
  const std::string packed = dir / "app.exe";
  ASSERT_EQ(run_pack({"--stub", stub, "--main", "main.dll", "-o", packed, "-q", dir / "app"}).code,
            0);
  const std::vector<uint8_t> image = testing::read_file(packed);
  const BlobLocation blob = locate_blob(MemoryInput(image, packed));
  const std::string mismatch = "the payload is damaged: its content does not match its checksum";
  const struct {
    const char* what;
    uint64_t position;  // in the blob
  } cases[] = {
      {"its checksum", blob.length - 11 - 2},
      {"a byte of the noise", blob.length / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged = image;
    damaged[blob.offset + c.position] ^= 0x40;
    const std::string executable = dir.write("damaged.exe", damaged);
    const ToolRun list = run_pack({"--list", executable});
    EXPECT_EQ(list.code, 2);
    EXPECT_EQ(list.out, "");
    EXPECT_EQ(list.err, "onefile-pack: " + executable + ": " + mismatch + "\n");
    const ToolRun extract = run_pack({"--extract", executable, dir / "new/x"});
    EXPECT_EQ(extract.code, 2);
    EXPECT_EQ(extract.err, list.err);
    EXPECT_FALSE(fs::exists(dir / "new"));
    fs::create_directories(dir / "empty");
    EXPECT_EQ(run_pack({"--extract", executable, dir / "empty"}).code, 2);
    EXPECT_TRUE(fs::is_empty(dir / "empty"));
  }

  const std::string dll = [] {
    const std::vector<uint8_t> bytes = testing::build_program_dll();
    return std::string(bytes.begin(), bytes.end());
  }();
  const std::string earlier = dir / "earlier.exe";
  write_executable_with_blob(check_stub(testing::build_stub(), "stub.exe"), earlier,
                             blob_builder::blob(blob_builder::frame(
                                 blob_builder::archive({{u"main.dll", dll}, {u"a.txt", "a"}}),
                                 payload::frame_window_log, blob_builder::Checksum::without)));
  const ToolRun list = run_pack({"--list", earlier});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with(std::string(12 - std::to_string(dll.size()).size(), ' ') +
                                   std::to_string(dll.size()) +
                                   "  main.dll  (program DLL)  unsigned\n           1  a.txt\n"))
      << list.out;
  const ToolRun extract = run_pack({"--extract", earlier, dir / "earlier", "-q"});
  EXPECT_EQ(extract.code, 0) << extract.err;
  EXPECT_EQ(testing::read_file(dir / "earlier/a.txt"), std::vector<uint8_t>{'a'});
}

// An executable whose archive holds `name`, as a hostile packer might write it.
std::string executable_with_entry(const TempDir& dir, const Stub& stub,
                                  const std::u16string& name) {
  const std::string output = dir / "hostile.exe";
  FrameOptions fast;
  fast.level = 1;
  write_executable(stub, output, fast, [&](ByteSink& sink, const FrameWriter&) {
    ArchiveWriter archive(sink);
    archive.begin_entry(u"main.dll", 0);
    archive.begin_entry(name, 4);
    archive.write_content(reinterpret_cast<const uint8_t*>("evil"), 4);
    archive.finish();
  });
  return output;
}

// The frame declares the smallest window that holds the whole archive stream, so that the
// launcher's decoder, which sizes its history buffer by the declared window, asks for no more
// memory than the payload needs: exactly 2^20 bytes of stream get a 2^20-byte window, one byte
// more 2^21; a stream of any size gets no more than the launcher accepts (2^27), and none gets
// less than zstd's least (2^10). The result still lists and decodes.
TEST(PackTool, TheFrameDeclaresTheSmallestWindowThatHoldsTheStream) {
  EXPECT_EQ(window_log_for(0), 10);
  EXPECT_EQ(window_log_for(1025), 11);
  EXPECT_EQ(window_log_for(uint64_t{1} << 40), 27);
  const std::vector<uint8_t> dll = testing::build_program_dll();
  // main.dll, data.bin and the end marker, as the stream holds them.
  const uint64_t other_bytes =
      archive_entry_bytes(8, dll.size()) + archive_entry_bytes(8, 0) + archive_end_marker_bytes;
  for (const auto& [stream_bytes, window_log] :
       {std::pair<uint64_t, int>{1u << 20, 20}, {(1u << 20) + 1, 21}, {other_bytes, 0}}) {
    SCOPED_TRACE(stream_bytes);
    TempDir dir;
    const std::string stub = dir.write("stub.exe", testing::build_stub());
    dir.write("app/main.dll", dll);
    dir.write("app/data.bin", mixed_content(size_t(stream_bytes - other_bytes), 3));
    const std::string output = dir / "app.exe";
    ASSERT_EQ(
        run_pack({"--stub", stub, "--main", "main.dll", "-o", output, "-q", dir / "app"}).code, 0);
    const std::vector<uint8_t> image = testing::read_file(output);
    const BlobLocation blob = locate_blob(MemoryInput(image, output));
    const uint8_t declared = image[blob.offset + 3 + 5];
    if (window_log != 0) {
      EXPECT_EQ(declared, window_descriptor_for(window_log));
    } else {
      // A stream of a few kilobytes: the least window that holds it, whatever its exact size.
      const int log = (declared >> 3) + 10;
      EXPECT_LT(uint64_t{1} << (log - 1), stream_bytes);
      EXPECT_GE(uint64_t{1} << log, stream_bytes);
    }
    const ToolRun listed = run_pack({"--list", output});
    EXPECT_EQ(listed.code, 0) << listed.err;
  }
}

TEST(PackTool, AnImageLargerThanA32BitProcessCanMapIsRefusedAndNothingIsLeft) {
  constexpr uint32_t mappable = 0x7FFE0000;
  const struct {
    const char* row;
    uint32_t stub_image;  // SizeOfImage of the stub: where the payload starts
    std::string output;   // below the workspace
    std::string message;  // after "<output>: ", up to the bound
  } cases[] = {
      // Refused before the output is made: its directory is never looked at.
      {"a stub that leaves no room", mappable + 0x1000, "missing/app.exe",
       "its image would take at least 2147356672 bytes (the payload at least 0 of them)"},
      // Refused while the payload streams, which cannot be squeezed into one page; where it
      // stops depends on the compressor's chunks.
      {"a payload that does not fit", mappable - 0x1000, "out/app.exe",
       "its image would take at least 21473"},
  };
  for (const auto& c : cases) {
    Workspace w;
    std::vector<uint8_t> stub = testing::build_stub();
    const pe::Headers h = pe::read_headers(MemoryInput(stub, "stub"));
    put_u32(&stub[h.optional_offset + pe::OptionalHeader::size_of_image_offset], c.stub_image);
    w.dir.write("stub.exe", stub);
    std::vector<uint8_t> noise(0x4000);
    uint32_t state = 1;
    for (uint8_t& b : noise) b = uint8_t((state = state * 1103515245 + 12345) >> 16);
    w.dir.write("app/noise.bin", noise);
    const std::string output = w.dir / c.output;
    const ToolRun run =
        run_pack({"--stub", w.stub, "--main", "main.dll", "-o", output, "-q", w.app});
    EXPECT_EQ(run.code, 2) << c.row;
    EXPECT_TRUE(run.err.starts_with("onefile-pack: " + output + ": " + c.message))
        << c.row << ": " << run.err;
    EXPECT_TRUE(
        run.err.ends_with(" of them), more than the 2147352576 a 32-bit Windows process can map\n"))
        << c.row << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(w.leftovers().empty()) << c.row;
  }
}

TEST(PackTool, CountsOfOneTakeTheSingular) {
  TempDir dir;
  const std::string stub = dir.write("stub.exe", testing::build_stub());
  dir.write("app/main.dll", testing::build_program_dll());
  const std::string output = dir / "app.exe";
  const ToolRun pack = run_pack({"--stub", stub, "--main", "main.dll", "-o", output, dir / "app"});
  ASSERT_EQ(pack.code, 0) << pack.err;
  EXPECT_TRUE(pack.err.starts_with("onefile-pack: " + output + ": 1 file, ")) << pack.err;
  const ToolRun list = run_pack({"--list", output});
  EXPECT_TRUE(list.out.ends_with("\n1 entry, " +
                                 std::to_string(testing::build_program_dll().size()) +
                                 " bytes\narchitecture: x86\nsignature: unsigned\n"))
      << list.out;
  const ToolRun extract = run_pack({"--extract", output, dir / "back"});
  EXPECT_EQ(extract.err, "onefile-pack: " + dir / "back" + ": 1 file extracted\n");
}

TEST(PackTool, AnAbsoluteMainIsNamedAsGiven) {
  Workspace w;
  const std::string absolute = w.app + "/main.dll";
  const ToolRun run = run_pack(w.args(absolute));
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "onefile-pack: " + absolute +
                         ": --main must name a file inside APP_DIR, relative to it\n");
}

TEST(PackTool, ExtractRefusesNamesThatLeaveItsDirectory) {
  TempDir dir;
  const Stub stub = check_stub(testing::build_stub(), "stub.exe");
  for (const std::u16string& name : std::vector<std::u16string>{
           u"..\\evil", u"a\\..\\..\\evil", u"\\evil", u"/evil", u"C:\\evil", u"C:evil",
           u"a/../../evil", u"a\\\\b", u".\\evil", u"a\\", std::u16string(u"\xD800")}) {
    const std::string executable = executable_with_entry(dir, stub, name);
    const std::string target = dir / "x/y";
    const ToolRun run = run_pack({"--extract", executable, target});
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("not a plain relative name"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "evil"));
    EXPECT_FALSE(fs::exists(dir / "x/evil"));
    fs::remove_all(dir / "x");
  }
  const std::string executable = executable_with_entry(dir, stub, u"main.dll");
  const ToolRun twice = run_pack({"--extract", executable, dir / "twice"});
  EXPECT_EQ(twice.code, 2);
  EXPECT_NE(twice.err.find("appears more than once"), std::string::npos) << twice.err;
}

// Names that stay inside the directory on Linux, but that a run of the executable refuses as
// a damaged payload (Windows reads them as other names): --extract writes what a run would
// unpack, and nothing else.
TEST(PackTool, ExtractRefusesWhatTheLauncherRefuses) {
  TempDir dir;
  const Stub stub = check_stub(testing::build_stub(), "stub.exe");
  struct Case {
    std::u16string name;
    bool extracted;
  };
  const Case cases[] = {
      {u"a/b", false},           // a slash separates on Windows too
      {u"...\\evil", false},     // trailing dots dropped: ".."
      {u"a\\. .\\evil", false},  // and trailing blanks: "."
      {u"a\\ \\evil", false},    // an empty component once the blank is dropped
      {u"a.b\\c d\\.hidden", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_utf8(c.name).value_or("?"));
    const std::string executable = executable_with_entry(dir, stub, c.name);
    const ToolRun run = run_pack({"--extract", executable, dir / "x"});
    if (c.extracted) {
      EXPECT_EQ(run.code, 0) << run.err;
    } else {
      EXPECT_EQ(run.code, 2);
      EXPECT_NE(run.err.find("not a plain relative name"), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(dir / "x")) << "a refused executable leaves no directory";
    }
    fs::remove_all(dir / "x");
  }
}

TEST(OutputFile, LeavesNothingUnlessCommitted) {
  TempDir dir;
  const std::string path = dir / "out.exe";
  {
    OutputFile file(path);
    file.write(std::vector<uint8_t>(1000, 1));
    EXPECT_TRUE(fs::exists(file.temp_path()));
    EXPECT_EQ(fs::path(file.temp_path()).parent_path(), dir.path())
        << "beside the output, for an atomic rename";
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));

  dir.write("out.exe", "old");
  {
    OutputFile file(path);
    file.write(std::vector<uint8_t>(10, 2));
  }
  EXPECT_EQ(testing::read_file(path), std::vector<uint8_t>({'o', 'l', 'd'}))
      << "an earlier output stays as it was";
  {
    OutputFile file(path);
    file.write(std::vector<uint8_t>(10, 3));
    file.commit(0755);
  }
  EXPECT_EQ(testing::read_file(path), std::vector<uint8_t>(10, 3));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(OutputFile, ASignalInTheMiddleOfAWriteRemovesTheTemporaryFile) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      remove_output_on_signals();
      OutputFile file(dir / "out.exe");
      file.write(std::vector<uint8_t>(1 << 20, 7));
      ::raise(signal_number);
      ::_exit(0);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
    EXPECT_TRUE(fs::is_empty(dir.path())) << "signal " << signal_number;
  }
}

// SIGKILL cannot be caught, so a killed packer leaves its temporary file; the next run of the
// same output removes it, and only it.
TEST(OutputFile, TheNextRunRemovesWhatAKilledPackerLeftAndNothingElse) {
  Workspace w;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OutputFile file(w.output);
    file.write(std::vector<uint8_t>(1 << 20, 7));
    ::raise(SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::vector<std::string> killed = w.leftovers();
  ASSERT_EQ(killed.size(), 1u);
  const std::string killed_path = w.dir / ("out/" + killed[0]);

  const OutputFile running(w.output);  // another packer, still at work on the same output
  const std::vector<std::string> kept = {
      "app.exe.part-abc",       // not a name mkostemp makes
      "app.exe.part-abc-de",    // nor this
      "other.exe.part-AbC123",  // another output's
      "app.exe.part-dir123",    // a directory
  };
  for (const std::string& name : kept) w.dir.write("out/" + name, "x");
  fs::remove(w.dir / "out/app.exe.part-dir123");
  fs::create_directory(w.dir / "out/app.exe.part-dir123");

  std::vector<std::string> args = w.args();
  args.erase(std::find(args.begin(), args.end(), "-q"));
  const ToolRun run = run_pack(args);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.err.starts_with("onefile-pack: note: removed " + killed_path +
                                  ", left by a packer that no longer runs\n"))
      << run.err;
  EXPECT_FALSE(fs::exists(killed_path));
  EXPECT_TRUE(fs::exists(running.temp_path()));
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(w.dir / ("out/" + name))) << name;
  EXPECT_TRUE(fs::is_regular_file(w.output));
}

}  // namespace
}  // namespace pack
