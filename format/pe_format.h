// The layout of a PE image as far as the packing tool and the launcher read it: the headers
// that lead to the sections, and the import directories that name the DLLs an image needs.
// Offsets and sizes only, in bytes, little-endian; each side reads them with its own checked
// reads (the packing tool throws, the launcher gives a reason). Both sides include this
// header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pe_format {

// The DOS header: "MZ", and at 0x3C the offset of the "PE\0\0" signature.
constexpr size_t dos_header_size = 0x40;
constexpr size_t pe_offset_field = 0x3C;
constexpr size_t signature_size = 4;

// The COFF header, right after the signature.
constexpr size_t coff_header_size = 20;
constexpr size_t coff_machine = 0;
constexpr size_t coff_number_of_sections = 2;
constexpr size_t coff_size_of_optional_header = 16;
constexpr size_t coff_characteristics = 18;

constexpr uint16_t machine_i386 = 0x014C;
constexpr uint16_t machine_amd64 = 0x8664;
constexpr uint16_t machine_arm64 = 0xAA64;
constexpr uint16_t machine_arm = 0x01C0;
constexpr uint16_t machine_armnt = 0x01C4;
constexpr uint16_t machine_ia64 = 0x0200;

// The optional header, right after the COFF header. PE32 and PE32+ place these fields alike;
// from the image base on, PE32+ has 8-byte fields where PE32 has 4 (and no base of data), so
// its data directories begin 16 bytes later. The directories' count is the 4 bytes before
// them; each directory is an RVA and a size.
constexpr uint16_t optional_magic_pe32 = 0x010B;
constexpr uint16_t optional_magic_pe32_plus = 0x020B;
constexpr size_t optional_size_of_headers = 60;
constexpr size_t data_directories_pe32 = 96;
constexpr size_t data_directories_pe32_plus = 112;
constexpr size_t data_directory_size = 8;
constexpr size_t directory_export = 0;
constexpr size_t directory_import = 1;
constexpr size_t directory_certificate = 4;
constexpr size_t directory_load_config = 10;
constexpr size_t directory_delay_import = 13;

// The optional header each machine's images carry; 0 for a machine unknown here.
constexpr uint16_t optional_magic_of(uint16_t machine) {
  switch (machine) {
    case machine_i386:
    case machine_arm:
    case machine_armnt:
      return optional_magic_pe32;
    case machine_amd64:
    case machine_arm64:
    case machine_ia64:
      return optional_magic_pe32_plus;
    default:
      return 0;
  }
}

// The section table, right after the optional header (whatever size the COFF header gives it).
constexpr size_t section_header_size = 40;
constexpr size_t section_virtual_size = 8;
constexpr size_t section_virtual_address = 12;
constexpr size_t section_size_of_raw_data = 16;
constexpr size_t section_pointer_to_raw_data = 20;
constexpr size_t section_characteristics = 36;
// The Windows loader refuses an image with more sections than this.
constexpr size_t max_sections = 96;

// The import directory: descriptors of 20 bytes, each naming one DLL by the RVA of its name;
// a descriptor whose name is 0 ends the table. The delay-load directory's are 32 bytes, their
// name at 4; those DLLs are loaded when first called, not with the image.
constexpr size_t import_descriptor_size = 20;
constexpr size_t import_name_field = 12;
constexpr size_t delay_descriptor_size = 32;
constexpr size_t delay_name_field = 4;

}  // namespace pe_format
