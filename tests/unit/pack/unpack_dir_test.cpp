// --unpack-dir: which specs the packer refuses and why, and what it writes into the
// executable's spec slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pack/byte_io.h"
#include "pack/unpack_dir_spec.h"
#include "pe_builder.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace pack {
namespace {

namespace fs = std::filesystem;
using testing::run_pack;
using testing::TempDir;
using testing::ToolRun;

struct Workspace {
  TempDir dir;
  std::string stub;
  std::string output = dir / "out/app.exe";

  explicit Workspace(bool with_slot = true) {
    testing::PeSpec spec;
    spec.spec_slot = with_slot;
    stub = dir.write("stub.exe", testing::build_pe(spec));
    dir.write("app/main.dll", testing::build_program_dll());
    fs::create_directories(dir / "out");
  }
  ToolRun pack(const std::vector<std::string>& extra, const std::string& output_path) {
    std::vector<std::string> args = {"--stub", stub, "--main", "main.dll", "-o", output_path, "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir / "app");
    return run_pack(args);
  }
};

// The slot's text in a packed file: the UTF-16 units after the signature up to the NUL.
std::u16string slot_text(const std::vector<uint8_t>& file) {
  const std::string signature(payload::spec_slot_signature, 16);
  const std::string bytes(file.begin(), file.end());
  const size_t at = bytes.find(signature);
  EXPECT_NE(at, std::string::npos);
  std::u16string text;
  for (size_t i = at + 16; file[i] != 0 || file[i + 1] != 0; i += 2)
    text += char16_t(file[i] | file[i + 1] << 8);
  return text;
}

TEST(UnpackDir, RefusesSpecsTheLauncherWouldFailOnOrThatAreUnsafeWithOneLine) {
  struct Case {
    std::string spec;
    std::string reason;
  };
  const Case cases[] = {
      {"{TEMP}\\run_{PID}_{RANDUM}", "unknown token {RANDUM}"},
      {"{TEMP}\\run_{PID}_{}", "unknown token {}"},
      {"{TEMP}\\run_{PID}_{RANDOM", "a '{' without its '}'"},
      {"{TEMP}\\run_{PID{RANDOM}", "a '{' without its '}'"},
      {"{TEMP}\\run}_{PID}_{RANDOM}", "a '}' outside a token"},
      // No absolute base: the directory would depend on the current directory.
      {"run_{PID}_{RANDOM}", "must start with {TEMP}, {CACHE_DIR}, {HOME} or {PROGRAM_DIR}"},
      {"C:\\runs\\run_{PID}_{RANDOM}", "must start with"},
      {"{PROGRAM}\\run_{PID}_{RANDOM}", "must start with"},
      {"x{TEMP}\\run_{PID}_{RANDOM}", "must start with"},
      {"{TEMP}x\\run_{PID}_{RANDOM}", "must start with"},
      {"{TEMP}", "names the base itself"},
      // Not one directory per run: runs would share it, and one run's cleanup delete another's.
      {"{TEMP}\\run", "must hold {PID} and {RANDOM}"},
      {"{TEMP}\\run_{PID}", "must hold {PID} and {RANDOM}"},
      {"{TEMP}\\run_{RANDOM}_{TIME_US}", "must hold {PID} and {RANDOM}"},
      // Names that people give their own folders: the tokens and separators alone.
      {"{PROGRAM_DIR}\\{PID}_{RANDOM}", "needs a name of its own beside the tokens"},
      {"{TEMP}\\{PID}{RANDOM}", "needs a name of its own beside the tokens"},
      {"{TEMP}\\{RANDOM}-{PID}_{TIME}-2", "needs a name of its own beside the tokens"},
      // Only the last component is removed after the run.
      {"{TEMP}\\{PID}\\run_{PID}_{RANDOM}", "{PID} stands outside the last component"},
      {"{TEMP}\\{RANDOM}\\x", "{RANDOM} stands outside the last component"},
      {"{TEMP}\\run_{PID}_{RANDOM}\\sub", "{PID} stands outside the last component"},
      // Components that leave the base or that Windows cannot hold.
      {"{TEMP}\\..\\run_{PID}_{RANDOM}", "leaves the base"},
      {"{TEMP}\\.\\run_{PID}_{RANDOM}", "leaves the base"},
      {"{TEMP}\\\\run_{PID}_{RANDOM}", "an empty path component"},
      {"{TEMP}\\run_{PID}_{RANDOM}\\", "{PID} stands outside the last component"},
      {"{TEMP}\\a/b\\run_{PID}_{RANDOM}", "a character Windows does not take"},
      {"{TEMP}\\run:{PID}_{RANDOM}", "a character Windows does not take"},
      {"{TEMP}\\run_{PID}_{RANDOM}.", "ends in a dot or a blank"},
      {"{TEMP}\\CON\\run_{PID}_{RANDOM}", "'CON'"},
      {"{TEMP}\\{HOME}\\run_{PID}_{RANDOM}", "{HOME} stands only at the start"},
      {"{TEMP}\\run_{PROGRAM_BASE}_{PID}_{RANDOM}", "{PROGRAM_BASE} stands only at the start"},
      // Past the capacity of the executable's slot.
      {"{TEMP}\\" + std::string(240, 'x') + "_{PID}_{RANDOM}", "longer than the 255 UTF-16 units"},
      {"{TEMP}\\run_{PID}_{RANDOM}\xff", "not valid UTF-8"},
      // Tokens in any letter case are the same tokens, as the launcher reads them, under
      // the same rules.
      {"{temp}\\run_{pid}", "must hold {PID} and {RANDOM}"},
      {"{Temp}\\{pid}_{Random}", "needs a name of its own beside the tokens"},
      {"{temp}\\{pid}\\run_{pid}_{random}", "{PID} stands outside the last component"},
      {"{temp}\\run_{pid}_{randum}", "unknown token {randum}"},
  };
  for (const Case& c : cases) {
    Workspace w;
    const ToolRun run = w.pack({"--unpack-dir", c.spec}, w.output);
    EXPECT_EQ(run.code, 2) << c.spec;
    EXPECT_EQ(run.err.rfind("onefile-pack: --unpack-dir '", 0), 0u) << c.spec << ": " << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.spec << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists(w.output)) << c.spec;
  }
}

// The check reads the whole text it is given: a NUL (which no command line carries, but a
// caller of the check may) is a character like any other, not the end of the spec.
TEST(UnpackDir, ANulInTheSpecIsRefusedNotTakenForItsEnd) {
  const std::string with_nul("{TEMP}\\run_{PID}_{RANDOM}\0{x", 28);
  const std::optional<std::string> problem = unpack_dir_spec_problem(with_nul);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(*problem, "a '{' without its '}'");
  const std::optional<std::string> in_name =
      unpack_dir_spec_problem(std::string("{TEMP}\\run_{PID}_{RANDOM}\0x", 27));
  ASSERT_TRUE(in_name.has_value());
  EXPECT_NE(in_name->find("a character Windows does not take"), std::string::npos) << *in_name;
}

TEST(UnpackDir, WritesTheSpecIntoTheSlotAndLeavesTheOutputAsItWasWithout) {
  Workspace w;
  const std::string plain = w.dir / "out/plain.exe";
  const std::string built_in = w.dir / "out/built-in.exe";
  const std::string cache = w.dir / "out/cache.exe";
  ASSERT_EQ(w.pack({}, plain).code, 0);
  ASSERT_EQ(w.pack({"--unpack-dir", "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"}, built_in).code, 0);
  const ToolRun run = w.pack(
      {"--unpack-dir=" + std::string("{cache_dir}\\Vendor\\App\\run_{PID}_{RANDOM}")}, cache);
  ASSERT_EQ(run.code, 0) << run.err;

  const auto plain_bytes = read_whole_file(plain, 1 << 20);
  // The stub carries the built-in spec: writing it again changes no byte.
  EXPECT_EQ(read_whole_file(built_in, 1 << 20), plain_bytes);
  EXPECT_EQ(slot_text(plain_bytes), u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}");
  const auto cache_bytes = read_whole_file(cache, 1 << 20);
  EXPECT_EQ(slot_text(cache_bytes), u"{cache_dir}\\Vendor\\App\\run_{PID}_{RANDOM}");
  EXPECT_EQ(cache_bytes.size(), plain_bytes.size());

  for (const char* accepted :
       {"{HOME}\\.runs\\app-{PID}-{RANDOM}", "{PROGRAM_DIR}\\.run\\app_{PID}_{TIME}_{RANDOM}",
        "{TEMP}\\\xc3\xa9t\xc3\xa9\\r{RANDOM}{PID}", "{temp}\\onefile_{pid}_{time_us}_{random}",
        "{Program_Dir}\\.runs\\app_{Pid}_{rAnDoM}"}) {
    EXPECT_EQ(w.pack({"--unpack-dir", accepted}, w.dir / "out/more.exe").code, 0) << accepted;
  }
}

TEST(UnpackDir, AStubWithoutASlotTakesNoSpec) {
  Workspace w(false);
  const ToolRun run = w.pack({"--unpack-dir", "{TEMP}\\run_{PID}_{RANDOM}"}, w.output);
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.err.find("no unpack directory spec slot"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(w.output));
  EXPECT_EQ(w.pack({}, w.output).code, 0);
}

}  // namespace
}  // namespace pack
