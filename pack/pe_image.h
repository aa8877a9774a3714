// The headers of a 32-bit PE image (PE32, i386), read with every field bounds-checked
// against the file. One struct per header; the offsets of the fields that the packing tool
// patches are named beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pack/byte_io.h"

namespace pack::pe {

constexpr uint16_t machine_i386 = 0x014C;
constexpr uint16_t file_characteristic_dll = 0x2000;
constexpr uint16_t optional_magic_pe32 = 0x010B;
constexpr uint16_t optional_magic_pe32_plus = 0x020B;
constexpr size_t directory_export = 0;
constexpr size_t directory_certificate = 4;
constexpr uint32_t section_initialized_data = 0x00000040;
constexpr uint32_t section_memory_read = 0x40000000;

struct CoffHeader {
  static constexpr size_t size = 20;
  static constexpr size_t number_of_sections_offset = 2;
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t pointer_to_symbol_table;
  uint16_t size_of_optional_header;
  uint16_t characteristics;
};

struct OptionalHeader32 {
  static constexpr size_t size_of_initialized_data_offset = 8;
  static constexpr size_t size_of_image_offset = 56;
  static constexpr size_t checksum_offset = 64;
  static constexpr size_t data_directories_offset = 96;
  uint16_t magic;
  uint32_t size_of_initialized_data;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t checksum;
};

struct DataDirectory {
  uint32_t virtual_address;
  uint32_t size;
};

struct SectionHeader {
  static constexpr size_t size = 40;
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
  OptionalHeader32 optional;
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

// The headers of a PE32 i386 image; a PackError naming the input otherwise.
Headers read_headers(const RandomAccessInput& input);

constexpr uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace pack::pe
