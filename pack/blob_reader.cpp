/*
 * Decodes a blob, which is a magic followed by a zstd stream of entries: a zero-terminated UTF-16
 * name, an 8-byte size, then the content, with an empty name as the end mark. All decoded bytes
 * pass through read_exact, and content_left_ ties next_entry to read_content, so that names are
 * parsed only at entry boundaries.
 */
#include "pack/blob_reader.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "format/payload.h"
#include "pack/pack_error.h"

namespace pack {

BlobReader::BlobReader(const RandomAccessInput& input, uint64_t offset, uint64_t length)
    : input_(input), input_position_(offset), input_end_(offset + length) {
  // Comes before any read; the end computed in the initializer list is meaningful only once this
  // check has passed.
  if (!input.contains(offset, length)) fail("the payload lies outside the file");
  uint8_t magic[sizeof payload::blob_magic];
  if (length < sizeof magic) fail("the payload is too short to hold its header");
  input.read_at(offset, magic, sizeof magic);
  if (!std::equal(magic, magic + sizeof magic, payload::blob_magic))
    fail("the payload has no \"JUQ\" header");
  input_position_ += sizeof magic;
  context_ = ZSTD_createDCtx();
  if (context_ == nullptr) throw PackError("zstd: out of memory");
  in_.resize(ZSTD_DStreamInSize());
  out_.resize(ZSTD_DStreamOutSize());
}

BlobReader::~BlobReader() { ZSTD_freeDCtx(context_); }

void BlobReader::fail(const std::string& reason) const { throw file_error(input_.name(), reason); }

// Exactly `count` bytes of the archive stream, decoding as needed. Like the launcher's
// reader, it decodes again while input is left or the last step filled the whole output
// buffer (the decoder may hold more), and fails when neither is so.
void BlobReader::read_exact(uint8_t* destination, size_t count) {
  while (count > 0) {
    if (out_position_ < out_fill_) {
      const size_t n = std::min(count, out_fill_ - out_position_);
      std::memcpy(destination, out_.data() + out_position_, n);
      destination += n;
      out_position_ += n;
      count -= n;
      continue;
    }
    // Input is refilled only when the decoder has consumed all of it, since the refill overwrites
    // in_ from its start.
    if (in_position_ == in_fill_ && input_position_ < input_end_) {
      in_fill_ = size_t(std::min<uint64_t>(in_.size(), input_end_ - input_position_));
      input_.read_at(input_position_, in_.data(), in_fill_);
      input_position_ += in_fill_;
      in_position_ = 0;
    }
    if (in_position_ == in_fill_ && !out_was_full_) fail("the payload is cut short");
    ZSTD_inBuffer input{in_.data(), in_fill_, in_position_};
    ZSTD_outBuffer output{out_.data(), out_.size(), 0};
    // One call may consume part of the input and fill part of the output, so both positions are
    // carried over. A result that is not an error goes unused: the empty name, not the decoder,
    // tells where the archive ends.
    const size_t result = ZSTD_decompressStream(context_, &output, &input);
    if (ZSTD_isError(result))
      fail(std::string("the payload cannot be decoded (") + ZSTD_getErrorName(result) + ")");
    in_position_ = input.pos;
    out_fill_ = output.pos;
    out_position_ = 0;
    out_was_full_ = output.pos == output.size;
  }
}

bool BlobReader::next_entry(std::u16string& name, uint64_t& size) {
  if (at_end_) return false;
  // A compressed stream cannot be seeked, so the unread rest of the previous entry is decoded and
  // dropped.
  uint8_t skipped[4096];
  while (content_left_ > 0) read_content(skipped, sizeof skipped);
  name.clear();
  while (true) {
    uint8_t unit_bytes[2];
    read_exact(unit_bytes, 2);
    const char16_t unit = char16_t(get_u16(unit_bytes));
    if (unit == 0) break;
    // The capacity counts the terminating zero: a name of capacity - 1 units passes if a zero
    // follows, and one more unit fails.
    if (name.size() + 1 >= payload::entry_name_capacity)
      fail("an entry name is longer than " + std::to_string(payload::entry_name_capacity - 1) +
           " code units");
    name.push_back(unit);
  }
  if (name.empty()) {
    // Remembered so that a further call returns false instead of reading beyond the end mark.
    at_end_ = true;
    return false;
  }
  uint8_t size_bytes[8];
  read_exact(size_bytes, 8);
  size = content_left_ = get_u64(size_bytes);
  return true;
}

// Returns less than `capacity` only when the entry ends, and 0 once nothing is left; a stream cut
// short throws in read_exact.
size_t BlobReader::read_content(uint8_t* destination, size_t capacity) {
  const size_t n = size_t(std::min<uint64_t>(capacity, content_left_));
  read_exact(destination, n);
  content_left_ -= n;
  return n;
}

std::vector<ArchiveEntry> read_blob_entries(const std::vector<uint8_t>& blob) {
  MemoryInput input(blob, "blob");
  BlobReader reader(input, 0, blob.size());
  std::vector<ArchiveEntry> entries;
  ArchiveEntry entry;
  uint64_t size;
  while (reader.next_entry(entry.name, size)) {
    entry.content.resize(size_t(size));
    size_t done = 0;
    while (done < entry.content.size())
      done += reader.read_content(entry.content.data() + done, entry.content.size() - done);
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace pack
