// The headers of a PE image, PE32 (i386) or PE32+ (x86-64 and the other 64-bit machines),
// read with every field bounds-checked against the file. One struct per header; the offsets
// of the fields that the packing tool patches are named beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/pe_format.h"
#include "pack/byte_io.h"

namespace pack::pe {

// The layout the launcher reads too (format/pe_format.h).
using pe_format::directory_certificate;
using pe_format::directory_export;
using pe_format::machine_amd64;
using pe_format::machine_arm;
using pe_format::machine_arm64;
using pe_format::machine_armnt;
using pe_format::machine_i386;
using pe_format::machine_ia64;
using pe_format::optional_magic_pe32;
using pe_format::optional_magic_pe32_plus;
constexpr uint16_t machine_arm64ec = 0xA641;  // never in a header: see loading_machine
constexpr uint16_t file_characteristic_dll = 0x2000;
constexpr uint32_t section_initialized_data = 0x00000040;
constexpr uint32_t section_memory_read = 0x40000000;

struct CoffHeader {
  static constexpr size_t size = pe_format::coff_header_size;
  static constexpr size_t number_of_sections_offset = 2;
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t pointer_to_symbol_table;
  uint16_t size_of_optional_header;
  uint16_t characteristics;
};

// PE32 and PE32+ place these fields alike; from the image base on, PE32+ has 8-byte fields
// where PE32 has 4 (and no base of data), so its data directories begin 16 bytes later.
struct OptionalHeader {
  static constexpr size_t size_of_initialized_data_offset = 8;
  static constexpr size_t size_of_image_offset = 56;
  static constexpr size_t checksum_offset = 64;
  static constexpr size_t data_directories_offset_pe32 = pe_format::data_directories_pe32;
  static constexpr size_t data_directories_offset_pe32_plus = pe_format::data_directories_pe32_plus;
  uint16_t magic;
  uint64_t image_base;
  uint32_t size_of_initialized_data;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t checksum;

  bool is_pe32_plus() const { return magic == optional_magic_pe32_plus; }
  // The data directories' offset in the optional header; the count is the 4 bytes before.
  size_t data_directories_offset() const {
    return is_pe32_plus() ? data_directories_offset_pe32_plus : data_directories_offset_pe32;
  }
};

struct DataDirectory {
  uint32_t virtual_address;
  uint32_t size;
};

struct SectionHeader {
  static constexpr size_t size = pe_format::section_header_size;
  std::string name;  // up to 8 bytes
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
  uint32_t characteristics;

  void encode(uint8_t* out) const;  // 40 bytes; no relocations or line numbers
  uint64_t raw_end() const { return uint64_t(pointer_to_raw_data) + size_of_raw_data; }
};

struct Headers {
  uint64_t coff_offset;  // the COFF header, just past "PE\0\0"
  uint64_t optional_offset;
  uint64_t section_table_offset;
  CoffHeader coff;
  OptionalHeader optional;
  std::vector<DataDirectory> directories;
  std::vector<SectionHeader> sections;

  bool is_dll() const { return coff.characteristics & file_characteristic_dll; }
  // Where the file holds `length` bytes at `rva`, or nothing if no section's raw data
  // (nor the header area) holds them all.
  std::optional<uint64_t> file_offset_of(uint32_t rva, uint32_t length) const;
  uint64_t section_table_end() const {
    return section_table_offset + SectionHeader::size * sections.size();
  }
  uint64_t end_of_raw_data() const;  // the end of the last section's raw data
};

// The headers of a PE image whose optional header fits its machine (PE32 for the 32-bit
// machines, PE32+ for the 64-bit ones); a PackError naming the input otherwise. Which
// machine the packer can use is its callers' question.
Headers read_headers(const RandomAccessInput& input);

// The machine as messages name it: "x86", "x86-64", "ARM64", ...; "machine 0x1234" when
// unknown. machine_phrase adds the article: "an x86-64", "a machine 0x1234".
std::string machine_name(uint16_t machine);
std::string machine_phrase(uint16_t machine);

constexpr uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace pack::pe
