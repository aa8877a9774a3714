// The two architectures as the packer meets them: the program DLL's machine chooses the stub
// that is installed (or built) beside the tool, --list names the machine, and a DLL of the
// other machine inside the application is warned of by name.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pack/byte_io.h"
#include "pack/pack_tool.h"
#include "pack/pe/pe_image.h"
#include "pack/pe/program_dll.h"
#include "pe_builder.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace pack {
namespace {

namespace fs = std::filesystem;
using testing::PeSpec;
using testing::TempDir;

struct ToolResult {
  int code;
  std::string err;
};

ToolResult run_tool_at(const std::string& tool_path, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = run_pack_tool(args, {out, err, false, tool_path});
  return {code, err.str()};
}

std::vector<uint8_t> dll_for(PeSpec spec, std::vector<std::string> imports = {}) {
  spec.dll = true;
  spec.locator = PeSpec::Locator::none;
  spec.exports = {"run_code"};
  spec.imports = std::move(imports);
  return testing::build_pe(spec);
}

TEST(Architecture, TheProgramDllsMachineChoosesTheStubBesideTheTool) {
  struct Layout {
    const char* what;
    const char* tool;      // where onefile-pack lies
    const char* stub_x86;  // where the two stubs lie
    const char* stub_x64;
  };
  const Layout layouts[] = {
      {"installed", "usr/bin/onefile-pack", "usr/share/onefile/onefile-launcher.exe",
       "usr/share/onefile/onefile-launcher-x64.exe"},
      {"build tree", "build/host/onefile-pack", "build/win32/onefile-launcher.exe",
       "build/win64/onefile-launcher-x64.exe"},
  };
  const struct {
    const char* what;
    PeSpec spec;
    uint16_t machine;
    uint16_t magic;
    const char* listed;
  } programs[] = {{"x86", PeSpec(), 0x014C, 0x010B, "architecture: x86\n"},
                  {"x86-64", PeSpec().x64(), 0x8664, 0x020B, "architecture: x86-64\n"}};
  for (const Layout& layout : layouts) {
    for (const auto& program : programs) {
      SCOPED_TRACE(std::string(layout.what) + ", " + program.what);
      TempDir dir;
      dir.write(layout.tool, "the tool itself");
      dir.write(layout.stub_x86, testing::build_stub());
      dir.write(layout.stub_x64, testing::build_stub_x64());
      dir.write("app/main.dll", dll_for(program.spec));
      const std::string output = dir / "app.exe";
      const ToolResult run =
          run_tool_at(dir / layout.tool, {"-q", "--main", "main.dll", "-o", output, dir / "app"});
      ASSERT_EQ(run.code, 0) << run.err;
      const std::vector<uint8_t> packed = testing::read_file(output);
      const pe::Headers headers = pe::read_headers(MemoryInput(packed, "app.exe"));
      EXPECT_EQ(headers.coff.machine, program.machine);
      EXPECT_EQ(headers.optional.magic, program.magic);
      EXPECT_EQ(get_u32(&packed[headers.optional_offset + pe::OptionalHeader::checksum_offset]),
                testing::reference_checksum(packed));

      const testing::ToolRun list = testing::run_pack({"--list", output});
      ASSERT_EQ(list.code, 0) << list.err;
      EXPECT_NE(list.out.find(program.listed), std::string::npos) << list.out;

      // The same input gives the same bytes on both architectures.
      ASSERT_EQ(run_tool_at(dir / layout.tool,
                            {"-q", "--main", "main.dll", "-o", dir / "again.exe", dir / "app"})
                    .code,
                0);
      EXPECT_TRUE(packed == testing::read_file(dir / "again.exe"));
    }
  }
}

TEST(Architecture, AMissingStubOfTheMachineIsNamed) {
  TempDir dir;
  dir.write("usr/share/onefile/onefile-launcher.exe", testing::build_stub());
  dir.write("app/main.dll", dll_for(PeSpec().x64()));
  const ToolResult run = run_tool_at(dir / "usr/bin/onefile-pack",
                                     {"--main", "main.dll", "-o", dir / "app.exe", dir / "app"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "onefile-pack: " + dir / "usr/share/onefile/onefile-launcher-x64.exe" +
                         ": no launcher stub here; name one with --stub\n");
  EXPECT_FALSE(fs::exists(dir / "app.exe"));
}

TEST(Architecture, DllsOfTheOtherMachineAreWarnedOfByName) {
  struct Case {
    const char* what;
    PeSpec program;
    PeSpec helper;
    std::string warning;  // after "onefile-pack: warning: <app>/"
  };
  PeSpec arm64ec;
  arm64ec.x64().hybrid_metadata = true;
  PeSpec arm64;
  arm64.x64().machine = 0xAA64;
  const std::vector<Case> cases = {
      {"x86 in x86-64", PeSpec().x64(), PeSpec(),
       "lib/helper.dll: an x86 DLL in an x86-64 application; Windows will refuse to load it "
       "(error 193)\n"},
      {"x86-64 in x86", PeSpec(), PeSpec().x64(),
       "lib/helper.dll: an x86-64 DLL in an x86 application; Windows will refuse to load it "
       "(error 193)\n"},
      {"ARM64EC in x86-64", PeSpec().x64(), arm64ec,
       "lib/helper.dll: an ARM64EC DLL in an x86-64 application; Windows will refuse to load "
       "it (error 193)\n"},
      {"ARM64 in x86", PeSpec(), arm64,
       "lib/helper.dll: an ARM64 DLL in an x86 application; Windows will refuse to load it "
       "(error 193)\n"},
      {"same machine", PeSpec().x64(), PeSpec().x64(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::vector<uint8_t> stub =
        c.program.machine == 0x8664 ? testing::build_stub_x64() : testing::build_stub();
    dir.write("stub.exe", stub);
    dir.write("app/main.dll", dll_for(c.program, {"helper.dll"}));
    dir.write("app/lib/helper.dll", dll_for(c.helper));
    dir.write("app/helper.dll", dll_for(c.program));
    dir.write("app/data/not-an-image.dll", "a text file with a .dll name");
    const ToolResult run = run_tool_at("/nonexistent/bin/onefile-pack",
                                       {"-q", "--stub", dir / "stub.exe", "--main", "main.dll",
                                        "-o", dir / "app.exe", dir / "app"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err,
              c.warning.empty() ? "" : "onefile-pack: warning: " + dir / "app/" + c.warning);
  }
}

TEST(Architecture, MachinesAreNamedForMessages) {
  const struct {
    uint16_t machine;
    const char* phrase;
  } cases[] = {{0x014C, "an x86"},          {0x8664, "an x86-64"}, {0xAA64, "an ARM64"},
               {0xA641, "an ARM64EC"},      {0x01C4, "an ARM"},    {0x0200, "an IA-64"},
               {0x5064, "a machine 0x5064"}};
  for (const auto& c : cases) EXPECT_EQ(pe::machine_phrase(c.machine), c.phrase);
}

TEST(Architecture, HybridMetadataMakesAnX64HeaderArm64ec) {
  PeSpec hybrid;
  hybrid.x64().hybrid_metadata = true;
  const struct {
    const char* what;
    PeSpec spec;
    uint16_t machine;
  } cases[] = {{"x86-64", PeSpec().x64(), 0x8664},
               {"x86-64 with CHPE metadata", hybrid, 0xA641},
               {"x86", PeSpec(), 0x014C}};
  for (const auto& c : cases) {
    const auto image = dll_for(c.spec);
    const MemoryInput input(image, "x.dll");
    EXPECT_EQ(loading_machine(input, pe::read_headers(input)), c.machine) << c.what;
  }
}

TEST(Architecture, TheHeadersOfBothOptionalHeaderFormsAreRead) {
  PeSpec x86, x64;
  x86.image_base = 0x10000000;
  x64.x64().image_base = 0x180000000;
  const struct {
    const char* what;
    PeSpec spec;
    uint64_t image_base;
    size_t directories_at;
  } cases[] = {{"PE32", x86, 0x10000000, 96}, {"PE32+", x64, 0x180000000, 112}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeSpec spec = c.spec;
    spec.exports = {"run_code", "other"};
    const auto image = testing::build_pe(spec);
    const MemoryInput input(image, "x.dll");
    const pe::Headers headers = pe::read_headers(input);
    EXPECT_EQ(headers.optional.image_base, c.image_base);
    EXPECT_EQ(headers.optional.data_directories_offset(), c.directories_at);
    EXPECT_EQ(headers.directories.size(), 16u);
    EXPECT_EQ(headers.optional.section_alignment, 0x1000u);
    EXPECT_EQ(headers.optional.file_alignment, 0x200u);
    EXPECT_EQ(exported_names(input), (std::vector<std::string>{"run_code", "other"}));
  }
}

}  // namespace
}  // namespace pack
