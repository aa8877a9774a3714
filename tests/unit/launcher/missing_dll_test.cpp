// The walk that names the DLL a program DLL could not load for, over small synthetic images
// in the fake's file system: where the loader looks, what it resolves itself, and images that
// do not hold what their headers promise.
#include "launcher/missing_dll.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "pack/byte_io.h"
#include "tests/fake/fake_system.h"
#include "tests/unit/pack/pe_builder.h"

namespace {

// Runs launcher::explain_load_failure over DLL images placed in the fake's file system and
// compares the sentence it leaves with the expected one. A test stores what dll() builds under a
// path in fake::world(), then walk() returns the text, empty when there is nothing to report. The
// cases share that one global world, so a loop calls reset() before it adds a case's files. For
// damage, layout_of() finds field offsets in an intact image and each case patches its own copy.
constexpr uint16_t i386 = 0x014C;
constexpr uint16_t amd64 = 0x8664;

// A DLL of that machine whose import directory names these DLLs, as the packer's tests build
// one (tests/unit/pack/pe_builder.h).
std::string dll(uint16_t machine, const std::vector<std::string>& imports) {
  pack::testing::PeSpec spec;
  if (machine == amd64) spec.x64();
  spec.dll = true;
  spec.locator = pack::testing::PeSpec::Locator::none;
  spec.imports = imports;
  const std::vector<uint8_t> image = pack::testing::build_pe(spec);
  return std::string(image.begin(), image.end());
}

// Where an image's fields lie, read from its headers, for the tests that damage them.
struct Layout {
  size_t coff;
  size_t optional;
  size_t import_directory;  // the import directory's entry: its RVA, then its size
  size_t section_table;
  size_t import_section;  // the section header of the section that holds the import table
  uint32_t section_rva;
  uint32_t section_raw;
  uint32_t section_raw_size;
  size_t imports;  // the file offset of the first import descriptor

  // Holds only for an RVA inside the import section: with the section at RVA 0x2000 and its data
  // at 0x400, RVA 0x2010 lies at 0x410. An RVA below section_rva would wrap around.
  size_t offset_of(uint32_t rva) const { return section_raw + (rva - section_rva); }
};

// Follows the headers without bounds checks, so it needs an intact image. The section fields stay
// 0 if no section holds the import table's RVA.
Layout layout_of(const std::string& text) {
  const auto* image = reinterpret_cast<const uint8_t*>(text.data());
  Layout at{};
  at.coff = pack::get_u32(image + 0x3C) + 4;
  at.optional = at.coff + 20;
  const bool pe32_plus = pack::get_u16(image + at.optional) == 0x020B;
  // PE32+ has wider fields in its optional header, so its directories start at 112 and not at 96;
  // the 8 steps over the export entry, which comes first.
  at.import_directory = at.optional + (pe32_plus ? 112 : 96) + 8;
  at.section_table = at.optional + pack::get_u16(image + at.coff + 16);
  const uint32_t import_rva = pack::get_u32(image + at.import_directory);
  for (size_t i = 0; i < pack::get_u16(image + at.coff + 2); ++i) {
    const uint8_t* section = image + at.section_table + 40 * i;
    const uint32_t rva = pack::get_u32(section + 12);
    // The upper bound is the raw size, not the virtual one, because offset_of must give a byte
    // that is present in the file.
    if (import_rva >= rva && import_rva < rva + pack::get_u32(section + 16)) {
      at.import_section = at.section_table + 40 * i;
      at.section_rva = rva;
      at.section_raw_size = pack::get_u32(section + 16);
      at.section_raw = pack::get_u32(section + 20);
    }
  }
  at.imports = at.offset_of(import_rva);
  return at;
}

void put16(std::string& image, size_t at, uint16_t value) {
  pack::put_u16(reinterpret_cast<uint8_t*>(image.data()) + at, value);
}
void put32(std::string& image, size_t at, uint32_t value) {
  pack::put_u32(reinterpret_cast<uint8_t*>(image.data()) + at, value);
}
uint16_t get16(const std::string& image, size_t at) {
  return pack::get_u16(reinterpret_cast<const uint8_t*>(image.data()) + at);
}
uint32_t get32(const std::string& image, size_t at) {
  return pack::get_u32(reinterpret_cast<const uint8_t*>(image.data()) + at);
}

// The case with no program DLL spells this path out in its expected sentence, so the two change
// together.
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
  // Apart from SetUp because the tests also call it between the cases of one TEST_F, for which
  // SetUp runs only once.
  static void reset() {
    fake::reset();
    fake::world().directories.insert(unpack);
    fake::world().directories.insert(u"C:\\windows");
    fake::world().directories.insert(system32);
  }
};

// One sentence is expected even where more is wrong: the x86-64 app.dll also imports missing.dll,
// but its machine is checked before its imports are followed.
TEST_F(MissingDll, NamesTheFirstDllTheLoaderCannotFindOrUse) {
  struct Case {
    const char* what;
    std::map<std::u16string, std::string> files;  // below the unpack directory, or full paths
    std::string said;
  };
  const std::u16string in_system = system32 + u"\\";
  // Several cases hold files meant to tempt the walk. Both spellings of the known DLL are shipped
  // for the wrong machine, so using either would produce a sentence. In the nearest-first case
  // y.dll is missing too, and only a walk level by level names x.dll before it. In System32 being
  // present is enough: vcruntime140.dll may be a bare MZ.
  const Case cases[] = {
      {"a dependency that is nowhere",
       {{u"app.dll", dll(i386, {"KERNEL32.dll", "libstdc++-6.dll"})}},
       "libstdc++-6.dll, needed by app.dll, is in neither the application nor System32."},
      {"every dependency where the loader looks: nothing to say",
       {{u"app.dll", dll(i386, {"lua54.dll", "vcruntime140.dll"})},
        {u"lua54.dll", dll(i386, {"msvcrt.dll"})},
        {in_system + u"vcruntime140.dll", "MZ"}},
       ""},
      {"a dependency of the application built for another machine",
       {{u"app.dll", dll(i386, {"lua54.dll"})}, {u"lua54.dll", dll(amd64, {})}},
       "lua54.dll, needed by app.dll, is built for x86-64, not for x86."},
      {"the program DLL itself built for another machine",
       {{u"app.dll", dll(amd64, {"missing.dll"})}},
       "app.dll is built for x86-64, not for x86."},
      {"a dependency of a dependency",
       {{u"app.dll", dll(i386, {"a.dll"})}, {u"a.dll", dll(i386, {"user32.dll", "b.dll"})}},
       "b.dll, needed by a.dll, is in neither the application nor System32."},
      {"the nearest first: the program DLL's own imports before its dependencies'",
       {{u"app.dll", dll(i386, {"a.dll", "x.dll"})}, {u"a.dll", dll(i386, {"y.dll"})}},
       "x.dll, needed by app.dll, is in neither the application nor System32."},
      {"API set names are the system's, never missing",
       {{u"app.dll",
         dll(i386, {"api-ms-win-crt-runtime-l1-1-0.dll", "API-MS-WIN-CORE-SYNCH-L1-2-0.DLL",
                    "ext-ms-win-ntuser-window-l1-1-0.dll"})}},
       ""},
      {"a known DLL loads from System32 whatever the application ships",
       {{u"app.dll", dll(i386, {"MSVCRT.dll"})},
        {u"msvcrt.dll", dll(amd64, {})},
        {u"MSVCRT.dll", dll(amd64, {})}},
       ""},
      {"each DLL once, however often it is named: a cycle ends",
       {{u"app.dll", dll(i386, {"a.dll", "b.dll"})},
        {u"a.dll", dll(i386, {"b.dll", "app.dll", "a.dll"})},
        {u"b.dll", dll(i386, {"a.dll", "app.dll"})}},
       ""},
      {"the system's own DLLs are not walked into",
       {{u"app.dll", dll(i386, {"vcruntime140.dll"})},
        {in_system + u"vcruntime140.dll", dll(amd64, {"nowhere.dll"})}},
       ""},
      {"a directory of the dependency's name is no DLL",
       {{u"app.dll", dll(i386, {"data.dll"})}, {u"data.dll\\x", "x"}},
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
      // A name ending in \x makes its parent a directory: data.dll\x adds the directory data.dll,
      // so that path exists but is not a file.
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
  // Each import has one place: near.dll beside the program DLL, top.dll in the unpack directory,
  // gone.dll nowhere. If either directory were not searched, near.dll or top.dll would be named
  // before gone.dll.
  w.files[unpack + u"\\bin\\app.dll"] = dll(i386, {"near.dll", "top.dll", "gone.dll"});
  w.files[unpack + u"\\bin\\near.dll"] = dll(i386, {});
  w.files[unpack + u"\\top.dll"] = dll(i386, {});
  EXPECT_EQ(walk(unpack + u"\\bin\\app.dll"),
            "gone.dll, needed by app.dll, is in neither the application nor System32.");
  // A 64-bit launcher wants 64-bit DLLs.
  reset();
  // The wanted machine comes from the system, not from the program DLL: an x86 app.dll passes
  // under the fake's default machine.
  fake::world().machine = amd64;
  fake::world().files[unpack + u"\\app.dll"] = dll(i386, {});
  EXPECT_EQ(walk(), "app.dll is built for x86, not for x86-64.");
}

// The files are anyone's: a dependency that does not hold what its headers promise is named
// as such, and nothing is read outside it (the sanitizers watch the reads).
TEST_F(MissingDll, AMalformedDependencyIsNamedNeverReadPast) {
  const std::string good = dll(i386, {"kernel32.dll", "deeper.dll"});
  const Layout at = layout_of(good);
  // Offset 12 in a 20-byte import descriptor holds the RVA of the DLL's name.
  const uint32_t first_name = get32(good, at.imports + 12);
  const size_t section_end = at.section_raw + at.section_raw_size;
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* problem;
  };
  const char* not_a_dll = "is not a DLL.";
  const char* damaged = "is a damaged DLL: its headers or its import table do not fit the file.";
  // Damage up to the PE signature gives the first text, damage behind it the second. Cutting at
  // coff - 2 leaves two of the four signature bytes. The PE32 header marked x86-64 counts as
  // damaged, not as built for another machine, so the format is checked first. A size of 90 ends
  // before the directories at 96, and section_table + 20 cuts a 40-byte header in half.
  const Case cases[] = {
      {"nothing but MZ", [](std::string& image) { image = "MZ"; }, not_a_dll},
      {"an empty file", [](std::string& image) { image.clear(); }, not_a_dll},
      {"no MZ", [](std::string& image) { image[0] = 'Z'; }, not_a_dll},
      {"cut after the DOS header", [&](std::string& image) { image.resize(at.coff - 2); },
       not_a_dll},
      {"the PE offset beyond the end", [](std::string& image) { put32(image, 0x3C, 0xFFFFFFF0); },
       not_a_dll},
      {"no PE signature", [&](std::string& image) { image[at.coff - 3] = 'X'; }, not_a_dll},
      {"an unknown optional header", [&](std::string& image) { put16(image, at.optional, 0x0107); },
       damaged},
      {"a PE32 header on an x86-64 image",
       [&](std::string& image) { put16(image, at.coff, amd64); }, damaged},
      {"more sections than the loader takes",
       [&](std::string& image) { put16(image, at.coff + 2, 97); }, damaged},
      {"an optional header too short for its directories",
       [&](std::string& image) { put16(image, at.coff + 16, 90); }, damaged},
      {"cut inside the section table",
       [&](std::string& image) { image.resize(at.section_table + 20); }, damaged},
      {"the import table outside every section",
       [&](std::string& image) { put32(image, at.import_directory, 0x90000); }, damaged},
      {"the import table across its section's end",
       [&](std::string& image) {
         // The first descriptor starts 8 bytes before the section's end and needs 20, so it
         // crosses that end.
         put32(image, at.import_directory, at.section_rva + at.section_raw_size - 8);
       },
       damaged},
      {"the section's data beyond the end of the file",
       [&](std::string& image) { put32(image, at.import_section + 20, 0x7FFFFFF0); }, damaged},
      {"the file cut inside the import table",
       [&](std::string& image) { image.resize(at.imports + 30); }, damaged},
      {"a name that runs to its section's end",
       [&](std::string& image) {
         // Overwriting up to section_end also removes the zero bytes behind the name, so no
         // terminator is left in the section.
         for (size_t i = at.offset_of(first_name); i < section_end; ++i) image[i] = 'x';
       },
       damaged},
      {"a name outside every section",
       [&](std::string& image) { put32(image, at.imports + 12, 0x7FFFFF00); }, damaged},
      {"an empty name",
       [&](std::string& image) {
         // The terminating descriptor's first byte, which is 0.
         put32(image, at.imports + 12, get32(image, at.import_directory) + 2 * 20);
       },
       damaged},
      {"a table without an end",
       [&](std::string& image) {
         // Every descriptor names kernel32.dll (in the headers, where an RVA may point), as
         // far as the section goes; then the table runs off it.
         const size_t name_at = at.section_table + 40 * get16(image, at.coff + 2) + 0x10;
         // The explicit length keeps the closing zero in the string, and 13 bytes replace 13, so
         // no later offset moves.
         image.replace(name_at, 13, std::string("kernel32.dll\0", 13));
         // Writes whole descriptors only, and the nonzero name RVA keeps each from ending the
         // table. The fill runs over whatever follows the table in the section, so the name has to
         // lie elsewhere.
         for (size_t i = at.imports; i + 20 <= section_end; i += 20) {
           put32(image, i + 12, static_cast<uint32_t>(name_at));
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
  // Undamaged, it is walked: its own missing dependency is named.
  reset();
  // The control for the cases above: the same bytes without damage lead on to deeper.dll, while
  // kernel32.dll is passed over although the test adds no file for it.
  fake::world().files[unpack + u"\\app.dll"] = dll(i386, {"lib.dll"});
  fake::world().files[unpack + u"\\lib.dll"] = good;
  EXPECT_EQ(walk(), "deeper.dll, needed by lib.dll, is in neither the application nor System32.");
}

}  // namespace
