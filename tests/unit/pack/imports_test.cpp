// The imports the packer warns of: both import tables read from the image, the DLLs Windows
// has, the DLLs the application ships (beside the importer or at its top), and the warning
// line itself, shown under -q too.
#include "pack/pe/imports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack/app/app_tree.h"
#include "pack/pack_error.h"
#include "pack/pe/system_dlls.h"
#include "pe_builder.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace pack {
namespace {

using testing::PeSpec;

std::vector<uint8_t> dll_importing(std::vector<std::string> imports,
                                   std::vector<std::string> delay_imports = {}) {
  PeSpec spec;
  spec.dll = true;
  spec.locator = PeSpec::Locator::none;
  spec.exports = {"run_code"};
  spec.imports = std::move(imports);
  spec.delay_imports = std::move(delay_imports);
  return testing::build_pe(spec);
}

std::vector<std::string> described(const std::vector<ImportedDll>& dlls) {
  std::vector<std::string> names;
  for (const ImportedDll& dll : dlls)
    names.push_back((dll.delay_loaded ? "delay " : "") + dll.name);
  return names;
}

TEST(Imports, BothTablesAreReadEachNameOnce) {
  struct Case {
    const char* what;
    PeSpec spec;
    std::vector<std::string> expected;
  };
  PeSpec plain, delayed, addresses, none;
  plain.imports = {"KERNEL32.dll", "libstdc++-6.dll", "kernel32.DLL"};
  delayed.imports = {"helper.dll"};
  delayed.delay_imports = {"late.dll", "HELPER.dll"};
  addresses.delay_imports = {"old-linker.dll"};
  addresses.delay_names_as_addresses = true;
  addresses.image_base = 0x10000000;
  // The same tables in PE32+ images, whose data directories lie 16 bytes further on.
  PeSpec plain_x64 = plain, delayed_x64 = delayed, addresses_x64 = addresses;
  plain_x64.x64();
  delayed_x64.x64();
  addresses_x64.x64().image_base = 0x180000000;
  const std::vector<Case> cases = {
      {"an import table, a name twice in other letter case",
       plain,
       {"KERNEL32.dll", "libstdc++-6.dll"}},
      {"imports, then delay-loads", delayed, {"helper.dll", "delay late.dll"}},
      {"delay-load descriptors that hold addresses", addresses, {"delay old-linker.dll"}},
      {"no import tables", none, {}},
      {"x86-64: an import table", plain_x64, {"KERNEL32.dll", "libstdc++-6.dll"}},
      {"x86-64: imports, then delay-loads", delayed_x64, {"helper.dll", "delay late.dll"}},
      {"x86-64: delay-load addresses above 4 GiB", addresses_x64, {"delay old-linker.dll"}},
  };
  for (const Case& c : cases) {
    const auto image = testing::build_pe(c.spec);
    EXPECT_EQ(c.expected, described(imported_dlls(MemoryInput(image, "x.dll")))) << c.what;
  }
}

TEST(Imports, MalformedTableIsAnErrorNamingTheFile) {
  auto image = dll_importing({"a.dll"});
  // Point the import directory past the end of every section.
  const size_t optional_at = get_u32(&image[0x3C]) + 24;
  put_u32(&image[optional_at + 96 + 8], 0x00700000);
  try {
    imported_dlls(MemoryInput(image, "bad.dll"));
    FAIL() << "no error";
  } catch (const PackError& error) {
    EXPECT_EQ(std::string("bad.dll: not a valid PE file (bad import directory)"), error.what());
  }
}

TEST(Imports, SystemDllsAreKnownInAnyLetterCase) {
  for (const char* name :
       {"kernel32.dll", "KERNEL32.DLL", "User32.dll", "msvcrt.dll", "winspool.drv",
        "api-ms-win-crt-runtime-l1-1-0.dll", "ext-ms-win-ntuser-window-l1-1-0.dll"})
    EXPECT_TRUE(is_system_dll(name)) << name;
  for (const char* name : {"libstdc++-6.dll", "libgcc_s_dw2-1.dll", "vcruntime140.dll", "kernel32",
                           "kernel32.dll.bak", "ucrtbase.dll", ""})
    EXPECT_FALSE(is_system_dll(name)) << name;
}

// The warning of such a DLL says how to do without it; another unshipped DLL gets no such hint.
TEST(Imports, CompilerRuntimeDllsAreKnownInAnyLetterCase) {
  for (const char* name : {"libstdc++-6.dll", "LIBSTDC++-6.DLL", "libgcc_s_dw2-1.dll",
                           "libgcc_s_seh-1.dll", "libwinpthread-1.dll"})
    EXPECT_TRUE(is_compiler_runtime_dll(name)) << name;
  for (const char* name :
       {"libstdc++.dll", "libgcc_s_sjlj-2.dll", "helper.dll", "msvcrt.dll", "vcruntime140.dll", ""})
    EXPECT_FALSE(is_compiler_runtime_dll(name)) << name;
}

TEST(Imports, UnshippedAreThoseNeitherInWindowsNorBesideTheImporterNorAtTheTop) {
  testing::TempDir dir;
  dir.write("app/main.exe.dll", dll_importing({"KERNEL32.dll", "helper.dll", "libstdc++-6.dll",
                                               "api-ms-win-crt-heap-l1-1-0.dll"},
                                              {"late.dll"}));
  dir.write("app/helper.dll", dll_importing({"msvcrt.dll"}));
  dir.write("app/plugins/x.dll", dll_importing({"Y.dll", "helper.dll", "z.dll"}));
  dir.write("app/plugins/y.dll", dll_importing({"plugins.dll"}));
  dir.write("app/data/notes.txt", dll_importing({"a-text-file-is-not-walked.dll"}));
  dir.write("app/not-an-image.dll", "text");
  AppTree tree = collect_app_files(dir / "app");
  std::vector<AppFile>& files = tree.files;
  // The program DLL first, whatever its name, as the packer orders them.
  std::rotate(files.begin(),
              std::find_if(files.begin(), files.end(),
                           [](const AppFile& f) { return f.relative == "main.exe.dll"; }),
              files.end());
  std::sort(files.begin() + 1, files.end(),
            [](const AppFile& a, const AppFile& b) { return a.relative < b.relative; });

  std::vector<std::string> found;
  for (const UnshippedImport& missing : unshipped_imports(tree))
    found.push_back(missing.importer + " " + (missing.dll.delay_loaded ? "delay " : "") +
                    missing.dll.name);
  EXPECT_EQ((std::vector<std::string>{"main.exe.dll libstdc++-6.dll", "main.exe.dll delay late.dll",
                                      "plugins/x.dll z.dll", "plugins/y.dll plugins.dll"}),
            found);
}

TEST(Imports, PackerWarnsOfEachUnshippedImportAlsoWhenQuietAndStillPacks) {
  testing::TempDir dir;
  const std::string stub = dir.write("stub.exe", testing::build_stub());
  dir.write("app/main.dll", dll_importing({"kernel32.dll", "libstdc++-6.dll"}, {"late.dll"}));
  const std::string warnings =
      "onefile-pack: warning: " + dir / "app/main.dll" +
      ": imports libstdc++-6.dll, which is neither in APP_DIR nor part of Windows; loading "
      "will fail with error 126 unless it is packed too; it is the compiler's runtime: ship "
      "libstdc++-6.dll in APP_DIR, or link with -static to need none\n"
      "onefile-pack: warning: " +
      dir / "app/main.dll" +
      ": delay-loads late.dll, which is neither in APP_DIR nor part of Windows; the first "
      "call into it will fail unless it is packed too\n";
  for (bool quiet : {false, true}) {
    std::vector<std::string> args = {"--stub",        stub,       "--main", "main.dll", "-o",
                                     dir / "out.exe", dir / "app"};
    if (quiet) args.insert(args.begin(), "-q");
    const testing::ToolRun run = testing::run_pack(args);
    EXPECT_EQ(0, run.code) << run.err;
    ASSERT_TRUE(run.err.starts_with(warnings)) << run.err;
    // Without -q the summary follows, and one file is "1 file".
    if (quiet) {
      EXPECT_EQ(warnings, run.err);
    } else {
      EXPECT_NE(std::string::npos, run.err.find(": 1 file, ")) << run.err;
    }
  }
}

}  // namespace
}  // namespace pack
