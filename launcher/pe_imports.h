// The DLLs a PE image imports, read from its file through the seam: the launcher's own
// reader, for telling why a program DLL did not load. The file is anyone's input: every read
// is bounded by the buffer it fills and checked against what the file gave, and a file that
// does not hold what its headers promise is reported as damaged, never read past.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/pe_format.h"
#include "platform/system.h"

namespace launcher {

// A DLL name as an import table holds it: 8-bit text, at most this long with its terminator.
constexpr size_t import_name_capacity = 256;

enum class ImageCheck {
  ok,
  unreadable,    // the file cannot be opened or read
  not_an_image,  // no "MZ" and "PE\0\0" headers: not a DLL at all
  damaged,       // the headers or the import table lie outside the file or break their rules
};

struct ImageSection {
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
};

// What the headers say, as far as the import walk needs it.
struct ImageHeaders {
  uint16_t machine;
  uint32_t size_of_headers;
  uint32_t import_table_rva;  // 0: the image imports nothing
  ImageSection sections[pe_format::max_sections];
  size_t section_count;
};

// Reads the headers of the open file.
ImageCheck read_image_headers(sys::Handle file, ImageHeaders& headers);

// Hands each DLL name of the import directory (not the delay-load one: those DLLs load when
// first called, not with the image) to visit, in the table's order, until visit returns
// false.
struct ImportVisitor {
  bool (*visit)(void* context, const char* name);
  void* context;
};
ImageCheck read_imported_names(sys::Handle file, const ImageHeaders& headers,
                               ImportVisitor visitor);

}  // namespace launcher
