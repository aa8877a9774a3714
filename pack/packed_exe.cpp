#include "pack/packed_exe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <vector>

#include "format/archive_reader.h"
#include "format/locator.h"
#include "pack/blob_reader.h"
#include "pack/pack_error.h"
#include "pack/pe_image.h"
#include "pack/pe_stub.h"
#include "pack/utf.h"

namespace pack {

BlobLocation locate_blob(const RandomAccessInput& executable) {
  const pe::Headers headers = pe::read_headers(executable);
  const uint64_t locator_offset = find_locator(executable, headers);
  uint8_t locator[sizeof(payload::Locator)];
  executable.read_at(locator_offset, locator, sizeof locator);
  const uint32_t rva = get_u32(locator + offsetof(payload::Locator, blob_rva));
  const uint32_t length = get_u32(locator + offsetof(payload::Locator, blob_length));
  if (rva == 0 && length == 0)
    throw file_error(executable.name(), "holds no payload (a launcher stub never packed)");
  const auto offset = headers.file_offset_of(rva, length);
  if (!offset) throw file_error(executable.name(), "its payload locator points outside the file");
  return {*offset, length};
}

void list_entries(const RandomAccessInput& executable,
                  const std::function<void(const std::string& name, uint64_t size)>& on_entry) {
  const BlobLocation blob = locate_blob(executable);
  BlobReader reader(executable, blob.offset, blob.length);
  std::u16string name;
  uint64_t size;
  while (reader.next_entry(name, size)) {
    auto text = utf16_to_utf8(name);
    on_entry(text ? *text : "(a name that is not valid UTF-16)", size);
  }
}

std::optional<std::string> safe_host_path(std::u16string_view name) {
  // The launcher's rule, so that --extract writes what a run would unpack and nothing else.
  if (name.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  if (!payload::entry_name_stays_below(std::u16string(name).c_str())) return std::nullopt;
  auto text = utf16_to_utf8(name);
  if (!text) return std::nullopt;
  std::replace(text->begin(), text->end(), '\\', '/');
  return text;
}

}  // namespace pack
