// The walk that names the DLL a program DLL could not load for, over small synthetic images
// in the fake's file system: where the loader looks, what it resolves itself, and images that
// do not hold what their headers promise.
#include "launcher/missing_dll.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "tests/fake/fake_system.h"
#include "tests/unit/launcher/pe_builder.h"

namespace {

using pe_builder::amd64;
using pe_builder::i386;

const std::u16string unpack = u"C:\\T\\onefile_100_123456_AbCdEfGhIj_";
const std::u16string system32 = u"C:\\windows\\system32";

std::string walk(const std::u16string& dll_path = unpack + u"\\app.dll") {
  diagnostics::Reason reason;
  launcher::explain_load_failure(reason, dll_path.c_str(), unpack.c_str());
  return fake::utf8(reason.text);
}

class MissingDll : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  static void reset() {
    fake::reset();
    fake::world().directories.insert(unpack);
    fake::world().directories.insert(u"C:\\windows");
    fake::world().directories.insert(system32);
  }
};

TEST_F(MissingDll, NamesTheFirstDllTheLoaderCannotFindOrUse) {
  struct Case {
    const char* what;
    std::map<std::u16string, std::string> files;  // below the unpack directory, or full paths
    std::string said;
  };
  const std::u16string in_system = system32 + u"\\";
  const Case cases[] = {
      {"a dependency that is nowhere",
       {{u"app.dll", pe_builder::dll(i386, {"KERNEL32.dll", "libstdc++-6.dll"})}},
       "libstdc++-6.dll, needed by app.dll, is in neither the application nor System32."},
      {"every dependency where the loader looks: nothing to say",
       {{u"app.dll", pe_builder::dll(i386, {"lua54.dll", "vcruntime140.dll"})},
        {u"lua54.dll", pe_builder::dll(i386, {"msvcrt.dll"})},
        {in_system + u"vcruntime140.dll", "MZ"}},
       ""},
      {"a dependency of the application built for another machine",
       {{u"app.dll", pe_builder::dll(i386, {"lua54.dll"})},
        {u"lua54.dll", pe_builder::dll(amd64, {})}},
       "lua54.dll, needed by app.dll, is built for x86-64, not for x86."},
      {"the program DLL itself built for another machine",
       {{u"app.dll", pe_builder::dll(amd64, {"missing.dll"})}},
       "app.dll is built for x86-64, not for x86."},
      {"a dependency of a dependency",
       {{u"app.dll", pe_builder::dll(i386, {"a.dll"})},
        {u"a.dll", pe_builder::dll(i386, {"user32.dll", "b.dll"})}},
       "b.dll, needed by a.dll, is in neither the application nor System32."},
      {"the nearest first: the program DLL's own imports before its dependencies'",
       {{u"app.dll", pe_builder::dll(i386, {"a.dll", "x.dll"})},
        {u"a.dll", pe_builder::dll(i386, {"y.dll"})}},
       "x.dll, needed by app.dll, is in neither the application nor System32."},
      {"API set names are the system's, never missing",
       {{u"app.dll", pe_builder::dll(i386, {"api-ms-win-crt-runtime-l1-1-0.dll",
                                            "API-MS-WIN-CORE-SYNCH-L1-2-0.DLL",
                                            "ext-ms-win-ntuser-window-l1-1-0.dll"})}},
       ""},
      {"a known DLL loads from System32 whatever the application ships",
       {{u"app.dll", pe_builder::dll(i386, {"MSVCRT.dll"})},
        {u"msvcrt.dll", pe_builder::dll(amd64, {})},
        {u"MSVCRT.dll", pe_builder::dll(amd64, {})}},
       ""},
      {"each DLL once, however often it is named: a cycle ends",
       {{u"app.dll", pe_builder::dll(i386, {"a.dll", "b.dll"})},
        {u"a.dll", pe_builder::dll(i386, {"b.dll", "app.dll", "a.dll"})},
        {u"b.dll", pe_builder::dll(i386, {"a.dll", "app.dll"})}},
       ""},
      {"the system's own DLLs are not walked into",
       {{u"app.dll", pe_builder::dll(i386, {"vcruntime140.dll"})},
        {in_system + u"vcruntime140.dll", pe_builder::dll(amd64, {"nowhere.dll"})}},
       ""},
      {"a directory of the dependency's name is no DLL",
       {{u"app.dll", pe_builder::dll(i386, {"data.dll"})}, {u"data.dll\\x", "x"}},
       "data.dll, needed by app.dll, is in neither the application nor System32."},
      {"the program DLL missing",
       {},
       "The program DLL 'C:\\T\\onefile_100_123456_AbCdEfGhIj_\\app.dll' does not exist."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    fake::World& w = fake::world();
    for (const auto& [name, content] : c.files) {
      const std::u16string path = name.rfind(u"C:\\", 0) == 0 ? name : unpack + u"\\" + name;
      if (path.find(u"\\x") == path.size() - 2)
        w.directories.insert(path.substr(0, path.size() - 2));
      w.files[path] = content;
    }
    EXPECT_EQ(walk(), c.said);
  }
}

// The loader searches the program DLL's own directory, then the unpack directory it added.
TEST_F(MissingDll, AProgramDllBelowTheUnpackDirectoryFindsDllsInBoth) {
  fake::World& w = fake::world();
  w.directories.insert(unpack + u"\\bin");
  w.files[unpack + u"\\bin\\app.dll"] = pe_builder::dll(i386, {"near.dll", "top.dll", "gone.dll"});
  w.files[unpack + u"\\bin\\near.dll"] = pe_builder::dll(i386, {});
  w.files[unpack + u"\\top.dll"] = pe_builder::dll(i386, {});
  EXPECT_EQ(walk(unpack + u"\\bin\\app.dll"),
            "gone.dll, needed by app.dll, is in neither the application nor System32.");
  // A 64-bit launcher wants 64-bit DLLs.
  reset();
  fake::world().machine = amd64;
  fake::world().files[unpack + u"\\app.dll"] = pe_builder::dll(i386, {});
  EXPECT_EQ(walk(), "app.dll is built for x86, not for x86-64.");
}

// The files are anyone's: a dependency that does not hold what its headers promise is named
// as such, and nothing is read outside it (the sanitizers watch the reads).
TEST_F(MissingDll, AMalformedDependencyIsNamedNeverReadPast) {
  using namespace pe_builder;
  const std::string good = dll(i386, {"kernel32.dll", "deeper.dll"});
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* problem;
  };
  const char* not_a_dll = "is not a DLL.";
  const char* damaged = "is a damaged DLL: its headers or its import table do not fit the file.";
  const Case cases[] = {
      {"nothing but MZ", [](std::string& image) { image = "MZ"; }, not_a_dll},
      {"an empty file", [](std::string& image) { image.clear(); }, not_a_dll},
      {"no MZ", [](std::string& image) { image[0] = 'Z'; }, not_a_dll},
      {"cut after the DOS header", [](std::string& image) { image.resize(0x50); }, not_a_dll},
      {"the PE offset beyond the end", [](std::string& image) { put32(image, 0x3C, 0xFFFFFFF0); },
       not_a_dll},
      {"no PE signature", [](std::string& image) { image[pe_offset + 1] = 'X'; }, not_a_dll},
      {"an unknown optional header", [](std::string& image) { put16(image, optional_at, 0x0107); },
       damaged},
      {"a PE32 header on an x86-64 image", [](std::string& image) { put16(image, coff_at, amd64); },
       damaged},
      {"more sections than the loader takes",
       [](std::string& image) { put16(image, coff_at + 2, 97); }, damaged},
      {"an optional header too short for its directories",
       [](std::string& image) { put16(image, coff_at + 16, 90); }, damaged},
      {"cut inside the section table",
       [](std::string& image) { image.resize(section_table_at(i386) + 20); }, damaged},
      {"the import table outside every section",
       [](std::string& image) { put32(image, import_directory_at(i386), 0x90000); }, damaged},
      {"the import table across the section's end",
       [](std::string& image) { put32(image, import_directory_at(i386), section_rva + 0x1F8); },
       damaged},
      {"the section's data beyond the end of the file",
       [](std::string& image) { put32(image, section_table_at(i386) + 20, 0x7FFFFFF0); }, damaged},
      {"the file cut inside the import table",
       [](std::string& image) { image.resize(section_raw_at + 30); }, damaged},
      {"a name that runs to the section's end",
       [](std::string& image) {
         for (size_t at = section_raw_at + 60; at < image.size(); ++at) image[at] = 'x';
       },
       damaged},
      {"a name outside every section",
       [](std::string& image) { put32(image, section_raw_at + 12, 0x7FFFFF00); }, damaged},
      {"an empty name",
       [](std::string& image) { put32(image, section_raw_at + 12, section_rva + 40 + 19); },
       damaged},
      {"a table without an end",
       [](std::string& image) {
         // Every descriptor names kernel32.dll (in the headers, where an RVA may point), as
         // far as the section goes; then the table runs off it.
         image.replace(0x180, 13, std::string("kernel32.dll\0", 13));
         for (size_t at = section_raw_at; at + 20 <= image.size(); at += 20) {
           put32(image, at + 12, 0x180);
         }
       },
       damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    std::string image = good;
    c.damage(image);
    fake::world().files[unpack + u"\\app.dll"] = dll(i386, {"lib.dll"});
    fake::world().files[unpack + u"\\lib.dll"] = image;
    EXPECT_EQ(walk(), std::string("lib.dll, needed by app.dll, ") + c.problem);
  }
}

}  // namespace
