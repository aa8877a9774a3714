#include "launcher/pe_imports.h"

namespace launcher {

namespace {

using namespace pe_format;

// An image's import table with more descriptors than this is taken for damaged rather than
// walked on: a table that a linker wrote for a real DLL names a few dozen.
constexpr size_t max_import_descriptors = 4096;
// The largest optional header read: PE32+'s fields and its 16 data directories.
constexpr size_t optional_header_room = data_directories_pe32_plus + 16 * data_directory_size;

uint16_t u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t u32(const uint8_t* at) { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; }

// Exactly length bytes at offset, or false.
bool read_exactly(sys::Handle file, uint64_t offset, void* data, uint32_t length) {
  uint32_t read = 0;
  return sys::read_file_at(file, offset, data, length, &read) && read == length;
}

// Where the file holds the length bytes at rva: in the headers, or in the raw data of one
// section; false when no one place holds them all.
bool file_offset_of(const ImageHeaders& headers, uint32_t rva, uint32_t length, uint64_t* offset,
                    uint64_t* room) {
  const uint64_t end = static_cast<uint64_t>(rva) + length;
  if (end <= headers.size_of_headers) {
    *offset = rva;
    *room = headers.size_of_headers - static_cast<uint64_t>(rva);
    return true;
  }
  for (size_t i = 0; i < headers.section_count; ++i) {
    const ImageSection& section = headers.sections[i];
    const uint64_t section_end =
        static_cast<uint64_t>(section.virtual_address) + section.size_of_raw_data;
    if (rva >= section.virtual_address && end <= section_end) {
      *offset =
          static_cast<uint64_t>(section.pointer_to_raw_data) + (rva - section.virtual_address);
      *room = section_end - rva;
      return true;
    }
  }
  return false;
}

}  // namespace

ImageCheck read_image_headers(sys::Handle file, ImageHeaders& headers) {
  headers = {};
  uint8_t dos[dos_header_size];
  uint32_t read = 0;
  if (!sys::read_file_at(file, 0, dos, sizeof dos, &read)) return ImageCheck::unreadable;
  if (read != sizeof dos || dos[0] != 'M' || dos[1] != 'Z') return ImageCheck::not_an_image;

  const uint64_t signature_at = u32(dos + pe_offset_field);
  uint8_t start[signature_size + coff_header_size + 2];
  if (!read_exactly(file, signature_at, start, sizeof start)) return ImageCheck::not_an_image;
  if (start[0] != 'P' || start[1] != 'E' || start[2] != 0 || start[3] != 0) {
    return ImageCheck::not_an_image;
  }
  const uint8_t* coff = start + signature_size;
  headers.machine = u16(coff + coff_machine);
  const size_t section_count = u16(coff + coff_number_of_sections);
  const size_t optional_size = u16(coff + coff_size_of_optional_header);
  const uint16_t magic = u16(coff + coff_header_size);
  if (magic != optional_magic_pe32 && magic != optional_magic_pe32_plus) {
    return ImageCheck::damaged;
  }
  // An image whose optional header is not the one its machine implies would be read with
  // every field after the image base misplaced.
  if (optional_magic_of(headers.machine) != 0 && optional_magic_of(headers.machine) != magic) {
    return ImageCheck::damaged;
  }
  if (section_count > max_sections) return ImageCheck::damaged;

  const size_t directories_at =
      magic == optional_magic_pe32 ? data_directories_pe32 : data_directories_pe32_plus;
  if (optional_size < directories_at) return ImageCheck::damaged;
  uint8_t optional[optional_header_room] = {};
  const uint64_t optional_at = signature_at + signature_size + coff_header_size;
  const size_t optional_read = optional_size < sizeof optional ? optional_size : sizeof optional;
  if (!read_exactly(file, optional_at, optional, static_cast<uint32_t>(optional_read))) {
    return ImageCheck::damaged;
  }
  headers.size_of_headers = u32(optional + optional_size_of_headers);
  const uint32_t directory_count = u32(optional + directories_at - 4);
  const size_t import_at = directories_at + directory_import * data_directory_size;
  if (directory_count > directory_import && import_at + data_directory_size <= optional_read) {
    headers.import_table_rva = u32(optional + import_at);
  }

  uint8_t table[max_sections * section_header_size];
  const uint32_t table_size = static_cast<uint32_t>(section_count * section_header_size);
  if (table_size > 0 && !read_exactly(file, optional_at + optional_size, table, table_size)) {
    return ImageCheck::damaged;
  }
  for (size_t i = 0; i < section_count; ++i) {
    const uint8_t* section = table + i * section_header_size;
    headers.sections[i] = {u32(section + section_virtual_address),
                           u32(section + section_size_of_raw_data),
                           u32(section + section_pointer_to_raw_data)};
  }
  headers.section_count = section_count;
  return ImageCheck::ok;
}

ImageCheck read_imported_names(sys::Handle file, const ImageHeaders& headers,
                               ImportVisitor visitor) {
  if (headers.import_table_rva == 0) return ImageCheck::ok;
  for (size_t i = 0; i < max_import_descriptors; ++i) {
    const uint64_t rva =
        headers.import_table_rva + i * static_cast<uint64_t>(import_descriptor_size);
    uint64_t offset = 0;
    uint64_t room = 0;
    uint8_t descriptor[import_descriptor_size];
    if (rva > UINT32_MAX ||
        !file_offset_of(headers, static_cast<uint32_t>(rva), import_descriptor_size, &offset,
                        &room) ||
        !read_exactly(file, offset, descriptor, sizeof descriptor)) {
      return ImageCheck::damaged;
    }
    const uint32_t name_rva = u32(descriptor + import_name_field);
    if (name_rva == 0) return ImageCheck::ok;

    // The name, up to its NUL, which must lie in the same place (headers or one section).
    char name[import_name_capacity];
    if (!file_offset_of(headers, name_rva, 1, &offset, &room)) return ImageCheck::damaged;
    const uint32_t wanted = room < sizeof name ? static_cast<uint32_t>(room) : sizeof name;
    uint32_t read = 0;
    if (!sys::read_file_at(file, offset, name, wanted, &read)) return ImageCheck::unreadable;
    size_t length = 0;
    while (length < read && name[length] != 0) ++length;
    if (length == read || length == 0) return ImageCheck::damaged;
    if (!visitor.visit(visitor.context, name)) return ImageCheck::ok;
  }
  return ImageCheck::damaged;
}

}  // namespace launcher
