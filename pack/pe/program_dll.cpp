#include "pack/pe/program_dll.h"

#include <algorithm>

#include "pack/pack_error.h"
#include "pack/pe/pe_image.h"

namespace pack {
namespace {

constexpr char entry_point[] = "run_code";
constexpr size_t export_directory_size = 40;
constexpr size_t max_export_name = 512;
using pe_format::directory_load_config;
constexpr size_t load_config_chpe_metadata_field = 200;  // in IMAGE_LOAD_CONFIG_DIRECTORY64

// The export name at `rva`: up to its 0 byte, which must lie in the same section.
std::string read_export_name(const RandomAccessInput& input, const pe::Headers& headers,
                             uint32_t rva) {
  std::string name;
  while (name.size() < max_export_name) {
    auto at = headers.file_offset_of(uint32_t(rva + name.size()), 1);
    if (!at) break;
    char c;
    input.read_at(*at, &c, 1);
    if (c == '\0') return name;
    name.push_back(c);
  }
  throw file_error(input.name(), "not a valid PE file (an export name is not terminated)");
}

// "run_code" as a compiler decorates it for __stdcall: "_run_code", "run_code@12",
// "_run_code@12".
bool is_decorated_entry_point(std::string_view name) {
  if (name.starts_with('_')) name.remove_prefix(1);
  if (!name.starts_with(entry_point)) return false;
  name.remove_prefix(sizeof entry_point - 1);
  if (name.empty()) return true;
  return name.size() > 1 && name[0] == '@' &&
         name.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> exported_names(const RandomAccessInput& input) {
  const pe::Headers headers = pe::read_headers(input);
  if (headers.directories.size() <= pe::directory_export ||
      headers.directories[pe::directory_export].virtual_address == 0)
    return {};
  const auto malformed = file_error(input.name(), "not a valid PE file (bad export directory)");
  const auto directory_at = headers.file_offset_of(
      headers.directories[pe::directory_export].virtual_address, export_directory_size);
  if (!directory_at) throw malformed;
  uint8_t directory[export_directory_size];
  input.read_at(*directory_at, directory, sizeof directory);
  const uint32_t name_count = get_u32(directory + 24);
  const uint32_t names_rva = get_u32(directory + 32);
  if (name_count == 0) return {};
  if (name_count > input.size() / 4) throw malformed;
  const auto names_at = headers.file_offset_of(names_rva, 4 * name_count);
  if (!names_at) throw malformed;
  const auto name_rvas = input.read_vector(*names_at, 4 * size_t(name_count));
  std::vector<std::string> names;
  for (uint32_t i = 0; i < name_count; ++i)
    names.push_back(read_export_name(input, headers, get_u32(&name_rvas[4 * i])));
  return names;
}

uint16_t loading_machine(const RandomAccessInput& input, const pe::Headers& headers) {
  const uint16_t machine = headers.coff.machine;
  if (machine != pe::machine_amd64 || headers.directories.size() <= directory_load_config)
    return machine;
  const pe::DataDirectory& config = headers.directories[directory_load_config];
  // The directory's own size field says how much of the structure the linker wrote.
  const auto at = headers.file_offset_of(config.virtual_address, 4);
  if (config.virtual_address == 0 || !at) return machine;
  uint8_t size_field[4];
  input.read_at(*at, size_field, 4);
  const uint32_t size = std::min(get_u32(size_field), config.size);
  if (size < load_config_chpe_metadata_field + 8) return machine;
  const auto field_at =
      headers.file_offset_of(uint32_t(config.virtual_address + load_config_chpe_metadata_field), 8);
  if (!field_at) return machine;
  uint8_t pointer[8];
  input.read_at(*field_at, pointer, 8);
  return get_u64(pointer) != 0 ? pe::machine_arm64ec : machine;
}

uint16_t check_program_dll(const RandomAccessInput& input) {
  const pe::Headers headers = pe::read_headers(input);
  const uint16_t machine = loading_machine(input, headers);
  if (machine != pe::machine_i386 && machine != pe::machine_amd64)
    throw file_error(input.name(), pe::machine_phrase(machine) +
                                       " DLL; this onefile-pack makes x86 and x86-64 executables");
  if (!headers.is_dll())
    throw file_error(input.name(), "not a DLL (the program DLL must be linked with -shared)");
  const auto names = exported_names(input);
  if (std::find(names.begin(), names.end(), entry_point) != names.end()) return machine;
  for (const std::string& name : names) {
    if (is_decorated_entry_point(name))
      throw file_error(input.name(), "exports \"" + name +
                                         "\", not \"run_code\" (a decorated __stdcall name); "
                                         "link with -Wl,--kill-at or name run_code in a .def file");
  }
  throw file_error(input.name(), "does not export \"run_code\"");
}

}  // namespace pack
