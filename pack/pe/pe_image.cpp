#include "pack/pe/pe_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pack/pack_error.h"

namespace pack::pe {
namespace {

using pe_format::optional_magic_of;
using pe_format::pe_offset_field;
constexpr size_t max_directories = 16;

bool is_power_of_two(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

std::string machine_name(uint16_t machine) {
  switch (machine) {
    case machine_i386:
      return "x86";
    case machine_amd64:
      return "x86-64";
    case machine_arm64:
      return "ARM64";
    case machine_arm64ec:
      return "ARM64EC";
    case machine_arm:
    case machine_armnt:
      return "ARM";
    case machine_ia64:
      return "IA-64";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%04X", machine);
      return std::string("machine ") + text;
    }
  }
}

std::string machine_phrase(uint16_t machine) {
  const std::string name = machine_name(machine);
  return (name.starts_with("machine") ? "a " : "an ") + name;
}

void SectionHeader::encode(uint8_t* out) const {
  std::memset(out, 0, size);
  std::memcpy(out, name.data(), std::min<size_t>(name.size(), 8));
  put_u32(out + 8, virtual_size);
  put_u32(out + 12, virtual_address);
  put_u32(out + 16, size_of_raw_data);
  put_u32(out + 20, pointer_to_raw_data);
  put_u32(out + 36, characteristics);
}

std::optional<uint64_t> Headers::file_offset_of(uint32_t rva, uint32_t length) const {
  const uint64_t end = uint64_t(rva) + length;
  if (end <= optional.size_of_headers) return rva;
  for (const SectionHeader& section : sections) {
    if (rva >= section.virtual_address &&
        end <= uint64_t(section.virtual_address) + section.size_of_raw_data)
      return uint64_t(section.pointer_to_raw_data) + (rva - section.virtual_address);
  }
  return std::nullopt;
}

uint64_t Headers::end_of_raw_data() const {
  uint64_t end = optional.size_of_headers;
  for (const SectionHeader& section : sections)
    if (section.size_of_raw_data != 0) end = std::max(end, section.raw_end());
  return end;
}

Headers read_headers(const RandomAccessInput& input) {
  auto malformed = [&](const std::string& what) {
    return file_error(input.name(), "not a valid PE file (" + what + ")");
  };
  if (input.size() < 0x40) throw file_error(input.name(), "not a PE file (too short)");
  uint8_t dos[0x40];
  input.read_at(0, dos, sizeof dos);
  if (dos[0] != 'M' || dos[1] != 'Z')
    throw file_error(input.name(), "not a PE file (no MZ header)");

  Headers h;
  const uint64_t signature_offset = get_u32(dos + pe_offset_field);
  if (!input.contains(signature_offset, 4 + CoffHeader::size + 2))
    throw malformed("header offset outside the file");
  const auto start = input.read_vector(signature_offset, 4 + CoffHeader::size + 2);
  if (std::memcmp(start.data(), "PE\0\0", 4) != 0)
    throw file_error(input.name(), "not a PE file (no PE signature)");

  const uint8_t* coff = start.data() + 4;
  h.coff_offset = signature_offset + 4;
  h.coff.machine = get_u16(coff);
  h.coff.number_of_sections = get_u16(coff + 2);
  h.coff.pointer_to_symbol_table = get_u32(coff + 8);
  h.coff.size_of_optional_header = get_u16(coff + 16);
  h.coff.characteristics = get_u16(coff + 18);
  const uint16_t magic = get_u16(coff + CoffHeader::size);
  if (magic != optional_magic_pe32 && magic != optional_magic_pe32_plus)
    throw malformed("unknown optional header");
  // Wine and Windows load an image by the optional header its machine implies; one that
  // claims the other would be read with every field after the image base misplaced.
  if (optional_magic_of(h.coff.machine) != 0 && optional_magic_of(h.coff.machine) != magic)
    throw malformed(std::string(magic == optional_magic_pe32 ? "a PE32" : "a PE32+") +
                    " optional header for " + machine_phrase(h.coff.machine) + " image");

  h.optional_offset = h.coff_offset + CoffHeader::size;
  h.optional.magic = magic;
  const size_t directories_at = h.optional.data_directories_offset();
  if (h.coff.size_of_optional_header < directories_at) throw malformed("optional header too short");
  const auto optional = input.read_vector(h.optional_offset, h.coff.size_of_optional_header);
  const uint8_t* o = optional.data();
  h.optional.image_base = h.optional.is_pe32_plus() ? get_u64(o + 24) : get_u32(o + 28);
  h.optional.size_of_initialized_data =
      get_u32(o + OptionalHeader::size_of_initialized_data_offset);
  h.optional.section_alignment = get_u32(o + 32);
  h.optional.file_alignment = get_u32(o + 36);
  h.optional.size_of_image = get_u32(o + OptionalHeader::size_of_image_offset);
  h.optional.size_of_headers = get_u32(o + pe_format::optional_size_of_headers);
  h.optional.checksum = get_u32(o + OptionalHeader::checksum_offset);
  const uint32_t directory_count = get_u32(o + directories_at - 4);
  if (directory_count > max_directories ||
      directories_at + 8 * directory_count > h.coff.size_of_optional_header)
    throw malformed("bad data directory count");
  for (uint32_t i = 0; i < directory_count; ++i) {
    const uint8_t* d = o + directories_at + 8 * i;
    h.directories.push_back({get_u32(d), get_u32(d + 4)});
  }
  if (!is_power_of_two(h.optional.file_alignment) ||
      !is_power_of_two(h.optional.section_alignment) ||
      h.optional.section_alignment < h.optional.file_alignment)
    throw malformed("bad section or file alignment");

  h.section_table_offset = h.optional_offset + h.coff.size_of_optional_header;
  const auto table =
      input.read_vector(h.section_table_offset, SectionHeader::size * h.coff.number_of_sections);
  for (size_t i = 0; i < h.coff.number_of_sections; ++i) {
    const uint8_t* s = table.data() + SectionHeader::size * i;
    SectionHeader section;
    section.name.assign(reinterpret_cast<const char*>(s),
                        strnlen(reinterpret_cast<const char*>(s), 8));
    section.virtual_size = get_u32(s + 8);
    section.virtual_address = get_u32(s + 12);
    section.size_of_raw_data = get_u32(s + 16);
    section.pointer_to_raw_data = get_u32(s + 20);
    section.characteristics = get_u32(s + 36);
    if (section.size_of_raw_data != 0 &&
        !input.contains(section.pointer_to_raw_data, section.size_of_raw_data))
      throw malformed("section " + section.name + " lies outside the file");
    h.sections.push_back(section);
  }
  return h;
}

}  // namespace pack::pe
