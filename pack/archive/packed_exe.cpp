/*
 * Finds the payload through the locator record, lists its entries and turns stored names into host
 * paths. list_entries passes the range from locate_blob to a BlobReader, which decodes strictly
 * forward, so an entry's content must be looked at before the next entry is asked for.
 */
#include "pack/archive/packed_exe.h"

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
#include "pack/archive/blob_reader.h"
#include "pack/pack_error.h"
#include "pack/pe/pe_image.h"
#include "pack/pe/pe_signature.h"
#include "pack/pe/pe_stub.h"
#include "pack/utf.h"

namespace pack {

BlobLocation locate_blob(const RandomAccessInput& executable) {
  const pe::Headers headers = pe::read_headers(executable);
  const uint64_t locator_offset = find_locator(executable, headers);
  uint8_t locator[sizeof(payload::Locator)];
  executable.read_at(locator_offset, locator, sizeof locator);
  const uint32_t rva = get_u32(locator + offsetof(payload::Locator, blob_rva));
  const uint32_t length = get_u32(locator + offsetof(payload::Locator, blob_length));
  // Both fields zero mark a stub without a payload; if only one is zero, the range check below
  // decides.
  if (rva == 0 && length == 0)
    throw file_error(executable.name(), "holds no payload (a launcher stub never packed)");
  const auto offset = headers.file_offset_of(rva, length);
  if (!offset) throw file_error(executable.name(), "its payload locator points outside the file");
  return {*offset, length};
}

void list_entries(const RandomAccessInput& executable, const EntryListener& on_entry) {
  const BlobLocation blob = locate_blob(executable);
  BlobReader reader(executable, blob.offset, blob.length);
  std::u16string name;
  uint64_t size;
  while (reader.next_entry(name, size)) {
    auto text = utf16_to_utf8(name);
    const std::string shown = text ? *text : "(a name that is not valid UTF-16)";
    // Only an entry that starts as a PE file is read whole, to find its certificate table.
    std::vector<uint8_t> content(std::min<uint64_t>(size, 2));
    // The buffer holds two bytes at most, and fewer for an entry of size 0 or 1, which then fails
    // the got == 2 test before content[1] is touched.
    size_t got = 0;
    while (got < content.size())
      if (const size_t n = reader.read_content(content.data() + got, content.size() - got))
        got += n;
      else
        break;
    std::optional<std::string> signature;
    if (got == 2 && content[0] == 'M' && content[1] == 'Z') {
      uint8_t chunk[1 << 16];
      while (const size_t n = reader.read_content(chunk, sizeof chunk))
        content.insert(content.end(), chunk, chunk + n);
      signature = signature_note(MemoryInput(content, shown));
    }
    // Content left unread here needs no draining, because next_entry skips it.
    on_entry(shown, size, signature);
  }
}

std::optional<std::string> safe_host_path(std::u16string_view name) {
  // The launcher's rule, so that --extract writes what a run would unpack and nothing else.
  if (name.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  // c_str() ends at the first zero unit, so the search above must come first: "a", a zero and
  // "\..\b" would be judged as plain "a".
  if (!payload::entry_name_stays_below(std::u16string(name).c_str())) return std::nullopt;
  auto text = utf16_to_utf8(name);
  if (!text) return std::nullopt;
  std::replace(text->begin(), text->end(), '\\', '/');
  return text;
}

}  // namespace pack
