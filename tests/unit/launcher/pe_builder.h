// Small synthetic PE images for the tests of the import walk: a DLL of a chosen machine that
// imports the named DLLs, laid out as a linker lays out a real one (headers, then one section
// holding the import descriptors and the names), and the offsets a test corrupts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pe_builder {

constexpr uint16_t i386 = 0x014C;
constexpr uint16_t amd64 = 0x8664;

// Where the fields a test corrupts lie in every image made here.
constexpr size_t pe_offset = 0x40;
constexpr size_t coff_at = pe_offset + 4;
constexpr size_t optional_at = coff_at + 20;
constexpr size_t section_raw_at = 0x200;
constexpr uint32_t section_rva = 0x1000;

inline void put16(std::string& image, size_t at, uint16_t value) {
  image[at] = static_cast<char>(value);
  image[at + 1] = static_cast<char>(value >> 8);
}

inline void put32(std::string& image, size_t at, uint32_t value) {
  put16(image, at, static_cast<uint16_t>(value));
  put16(image, at + 2, static_cast<uint16_t>(value >> 16));
}

// The optional header's size and the data directories' offset in it, for the machine.
inline size_t optional_size(uint16_t machine) { return machine == i386 ? 224 : 240; }
inline size_t directories_at(uint16_t machine) { return machine == i386 ? 96 : 112; }
inline size_t import_directory_at(uint16_t machine) {
  return optional_at + directories_at(machine) + 8;
}
inline size_t section_table_at(uint16_t machine) { return optional_at + optional_size(machine); }

inline std::string dll(uint16_t machine, const std::vector<std::string>& imports) {
  const size_t descriptors = 20 * (imports.size() + 1);
  std::string names;
  std::vector<uint32_t> name_rvas;
  for (const std::string& name : imports) {
    name_rvas.push_back(static_cast<uint32_t>(section_rva + descriptors + names.size()));
    names += name;
    names += '\0';
  }
  const size_t raw_size = (descriptors + names.size() + 0x1FF) / 0x200 * 0x200;
  std::string image(section_raw_at + raw_size, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  put32(image, 0x3C, pe_offset);
  image.replace(pe_offset, 4, std::string("PE\0\0", 4));
  put16(image, coff_at, machine);
  put16(image, coff_at + 2, 1);  // one section
  put16(image, coff_at + 16, static_cast<uint16_t>(optional_size(machine)));
  put16(image, coff_at + 18, 0x2102);  // a DLL, executable, 32-bit words
  put16(image, optional_at, machine == i386 ? 0x010B : 0x020B);
  put32(image, optional_at + 32, 0x1000);          // section alignment
  put32(image, optional_at + 36, 0x200);           // file alignment
  put32(image, optional_at + 60, section_raw_at);  // size of headers
  put32(image, optional_at + directories_at(machine) - 4, 16);
  put32(image, import_directory_at(machine), section_rva);
  put32(image, import_directory_at(machine) + 4, static_cast<uint32_t>(descriptors));
  const size_t section = section_table_at(machine);
  image.replace(section, 6, ".idata");
  put32(image, section + 8, static_cast<uint32_t>(raw_size));  // virtual size
  put32(image, section + 12, section_rva);
  put32(image, section + 16, static_cast<uint32_t>(raw_size));
  put32(image, section + 20, section_raw_at);
  for (size_t i = 0; i < imports.size(); ++i) {
    put32(image, section_raw_at + 20 * i + 12, name_rvas[i]);
  }
  image.replace(section_raw_at + descriptors, names.size(), names);
  return image;
}

}  // namespace pe_builder
