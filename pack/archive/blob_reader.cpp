#include "pack/archive/blob_reader.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>

#include "format/payload.h"
#include "pack/pack_error.h"

namespace pack {

BlobReader::BlobReader(const RandomAccessInput& input, uint64_t offset, uint64_t length)
    : input_(input), input_position_(offset), input_end_(offset + length) {
  if (!input.contains(offset, length)) fail("the payload lies outside the file");
  uint8_t magic[sizeof payload::blob_magic];
  if (length < sizeof magic) fail("the payload is too short to hold its header");
  input.read_at(offset, magic, sizeof magic);
  if (!std::equal(magic, magic + sizeof magic, payload::blob_magic))
    fail("the payload has no \"JUQ\" header");
  input_position_ += sizeof magic;
  ZSTD_DCtx* decoder = ZSTD_createDCtx();
  if (decoder == nullptr) throw PackError("zstd: out of memory");
  in_.resize(ZSTD_DStreamInSize());
  out_.resize(ZSTD_DStreamOutSize());
  payload::archive_reader_start(reader_, decoder, out_.data(), out_.size());
  payload::archive_give_input(reader_, in_.data(), 0, input_position_ == input_end_);
}

BlobReader::~BlobReader() { ZSTD_freeDCtx(reader_.decoder); }

void BlobReader::fail(const std::string& reason) const { throw file_error(input_.name(), reason); }

template <typename Call>
void BlobReader::pull(Call call) {
  using payload::ArchiveStatus;
  for (;;) {
    switch (call()) {
      case ArchiveStatus::ok:
        return;
      case ArchiveStatus::input_wanted: {
        const size_t fill = size_t(std::min<uint64_t>(in_.size(), input_end_ - input_position_));
        input_.read_at(input_position_, in_.data(), fill);
        input_position_ += fill;
        payload::archive_give_input(reader_, in_.data(), fill, input_position_ == input_end_);
        break;
      }
      case ArchiveStatus::cut:
        fail("the payload is cut short");
      case ArchiveStatus::corrupt:
        if (ZSTD_getErrorCode(reader_.decoder_error) == ZSTD_error_checksum_wrong)
          fail("the payload is damaged: its content does not match its checksum");
        fail(std::string("the payload cannot be decoded (") +
             ZSTD_getErrorName(reader_.decoder_error) + ")");
      case ArchiveStatus::name_too_long:
        fail("an entry name is longer than " + std::to_string(payload::entry_name_capacity - 1) +
             " code units");
      case ArchiveStatus::trailing_data:
        fail("the payload is damaged: its frame goes on after the archive's end");
    }
  }
}

bool BlobReader::next_entry(std::u16string& name, uint64_t& size) {
  if (at_end_) return false;
  uint8_t skipped[4096];
  while (reader_.content_left > 0) read_content(skipped, sizeof skipped);
  pull([&] { return payload::archive_read_name(reader_, name_); });
  name = name_;
  if (name.empty()) {
    // The launcher's parent reads the frame to its end, where zstd compares the checksum;
    // so does everything that reads the entries here, before it reports the end.
    pull([&] { return payload::archive_read_end(reader_); });
    const uint64_t after_frame =
        (reader_.input.size - reader_.input.pos) + (input_end_ - input_position_);
    if (after_frame != payload::blob_tail_size)
      fail("the payload is damaged: its frame does not end where its tail begins");
    at_end_ = true;
    return false;
  }
  pull([&] { return payload::archive_read_size(reader_, size); });
  return true;
}

size_t BlobReader::read_content(uint8_t* destination, size_t capacity) {
  size_t moved = 0;
  pull([&] { return payload::archive_read_content(reader_, destination, capacity, moved); });
  return moved;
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
