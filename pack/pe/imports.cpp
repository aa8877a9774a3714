#include "pack/pe/imports.h"

#include <algorithm>
#include <functional>
#include <set>

#include "format/pe_format.h"
#include "pack/pack_error.h"
#include "pack/pe/pe_image.h"
#include "pack/pe/program_dll.h"
#include "pack/pe/system_dlls.h"

namespace pack {
namespace {

using pe_format::delay_descriptor_size;
using pe_format::delay_name_field;
using pe_format::directory_delay_import;
using pe_format::directory_import;
using pe_format::import_descriptor_size;
using pe_format::import_name_field;
constexpr uint32_t delay_attribute_rva = 1;  // unset: the descriptor holds addresses, not RVAs
constexpr size_t max_descriptors = 4096;
constexpr size_t max_dll_name = 512;

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

std::string read_dll_name(const RandomAccessInput& input, const pe::Headers& headers,
                          uint32_t rva) {
  std::string name;
  while (name.size() < max_dll_name) {
    const auto at = headers.file_offset_of(uint32_t(rva + name.size()), 1);
    if (!at) break;
    char c;
    input.read_at(*at, &c, 1);
    if (c == '\0') return name;
    name.push_back(c);
  }
  throw file_error(input.name(), "not a valid PE file (an imported DLL's name is not terminated)");
}

// The name fields of a table of fixed-size descriptors that ends with a zero name.
template <typename NameRva>
void walk_descriptors(const RandomAccessInput& input, const pe::Headers& headers, size_t directory,
                      size_t descriptor_size, NameRva name_rva,
                      const std::function<void(uint32_t)>& on_name) {
  if (headers.directories.size() <= directory) return;
  const uint32_t table = headers.directories[directory].virtual_address;
  if (table == 0) return;
  for (size_t i = 0; i < max_descriptors; ++i) {
    const auto at =
        headers.file_offset_of(uint32_t(table + i * descriptor_size), uint32_t(descriptor_size));
    if (!at) throw file_error(input.name(), "not a valid PE file (bad import directory)");
    const auto descriptor = input.read_vector(*at, descriptor_size);
    const uint32_t rva = name_rva(descriptor.data());
    if (rva == 0) return;
    on_name(rva);
  }
  throw file_error(input.name(), "not a valid PE file (an import directory without an end)");
}

}  // namespace

std::vector<ImportedDll> imported_dlls(const RandomAccessInput& input) {
  const pe::Headers headers = pe::read_headers(input);
  // The descriptors' fields are 32-bit in PE32+ too: an address there is modulo 2^32.
  const uint32_t image_base = uint32_t(headers.optional.image_base);

  std::vector<ImportedDll> dlls;
  std::set<std::string> seen;
  auto add = [&](uint32_t rva, bool delay_loaded) {
    std::string name = read_dll_name(input, headers, rva);
    if (seen.insert(ascii_lower(name)).second) dlls.push_back({std::move(name), delay_loaded});
  };
  walk_descriptors(
      input, headers, directory_import, import_descriptor_size,
      [](const uint8_t* d) { return get_u32(d + import_name_field); },
      [&](uint32_t rva) { add(rva, false); });
  walk_descriptors(
      input, headers, directory_delay_import, delay_descriptor_size,
      [&](const uint8_t* d) {
        const uint32_t name = get_u32(d + delay_name_field);
        // Old linkers wrote virtual addresses; 0 still ends the table.
        return (get_u32(d) & delay_attribute_rva) || name == 0 ? name : uint32_t(name - image_base);
      },
      [&](uint32_t rva) { add(rva, true); });
  return dlls;
}

std::vector<UnshippedImport> unshipped_imports(AppTree& tree) {
  const std::vector<AppFile>& files = tree.files;
  // Every file by its lower-case relative path, to look a DLL up beside its importer.
  std::set<std::string> shipped;
  for (const AppFile& file : files) shipped.insert(ascii_lower(file.relative));

  std::vector<UnshippedImport> unshipped;
  for (size_t i = 0; i < files.size(); ++i) {
    const AppFile& file = files[i];
    if (i != 0 && !ascii_lower(file.relative).ends_with(".dll")) continue;
    std::vector<ImportedDll> dlls;
    try {
      dlls = imported_dlls(FileInput(tree.open(file).release(), file.relative));
    } catch (const PackError&) {
      continue;  // not an image the launcher would load; the program DLL was checked before
    }
    const size_t slash = file.relative.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "" : ascii_lower(file.relative.substr(0, slash + 1));
    for (const ImportedDll& dll : dlls) {
      const std::string name = ascii_lower(dll.name);
      if (is_system_dll(name) || shipped.count(name) || shipped.count(directory + name)) continue;
      unshipped.push_back({file.relative, dll});
    }
  }
  return unshipped;
}

std::vector<ForeignDll> foreign_machine_dlls(AppTree& tree, uint16_t machine) {
  std::vector<ForeignDll> foreign;
  for (size_t i = 1; i < tree.files.size(); ++i) {
    const AppFile& file = tree.files[i];
    if (!ascii_lower(file.relative).ends_with(".dll")) continue;
    try {
      const FileInput input(tree.open(file).release(), file.relative);
      const uint16_t found = loading_machine(input, pe::read_headers(input));
      if (found != machine) foreign.push_back({file.relative, found});
    } catch (const PackError&) {
      // not an image at all: a data file that happens to end in .dll
    }
  }
  return foreign;
}

}  // namespace pack
