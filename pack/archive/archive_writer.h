// The archive stream: entries of (UTF-16LE name and a 0 code unit, 64-bit little-endian
// size, content), closed by one 0 code unit. File contents stream through in chunks, so a
// payload is never held in memory whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/app/directory_tree.h"
#include "pack/byte_io.h"

namespace pack {

// "dir/sub/file.txt" (UTF-8, '/' separated, as on the host) to the archive's
// u"dir\\sub\\file.txt"; nothing when the text is not valid UTF-8.
std::optional<std::u16string> archive_name_from_path(std::string_view relative_path);

// The bytes an entry takes in the stream, and those of the end marker: what a stream of known
// entries adds up to before any of it is written.
constexpr uint64_t archive_entry_bytes(size_t name_units, uint64_t content_size) {
  return 2 * (uint64_t(name_units) + 1) + 8 + content_size;
}
constexpr uint64_t archive_end_marker_bytes = 2;

class ArchiveWriter {
 public:
  explicit ArchiveWriter(ByteSink& out) : out_(out) {}

  // The name must be non-empty and hold no 0 code unit; exactly `size` content bytes must
  // follow before the next entry.
  void begin_entry(std::u16string_view name, uint64_t size);
  void write_content(const uint8_t* data, size_t length);

  // One entry with the bytes of the file at `path`, which must still have `size` bytes.
  // `on_chunk` hears of every chunk read, for progress reports.
  void add_file(std::u16string_view name, const std::string& path, uint64_t size,
                const std::function<void(size_t)>& on_chunk = {});
  // The same from a descriptor already open, which it closes; messages name `shown`.
  void add_file(std::u16string_view name, UniqueFd fd, const std::string& shown, uint64_t size,
                const std::function<void(size_t)>& on_chunk = {});

  void finish();  // the end marker

 private:
  void check_entry_complete() const;

  ByteSink& out_;
  std::vector<uint8_t> chunk_;  // the read buffer, made at the first file
  uint64_t content_left_ = 0;
  bool finished_ = false;
};

}  // namespace pack
