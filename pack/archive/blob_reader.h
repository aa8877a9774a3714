// Reads a payload blob back on the host, streaming: the magic, then the archive stream
// through the launcher's own reader (format/archive_reader.h), fed from the file in pieces,
// entry by entry. So it accepts what the launcher accepts: windows up to 2^27 bytes, names
// up to 1023 code units; at the end marker it decodes the rest of the frame, as the
// launcher's parent does, so that a checksum that does not match is an error here too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/byte_io.h"

#include "format/archive_reader.h"

namespace pack {

class BlobReader {
 public:
  // The blob is `length` bytes of `input` from `offset` on. Checks the magic.
  BlobReader(const RandomAccessInput& input, uint64_t offset, uint64_t length);
  ~BlobReader();
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;

  // Moves to the next entry, skipping what is left of the current one's content; false at
  // the end marker, once the frame has been found whole (a PackError otherwise).
  bool next_entry(std::u16string& name, uint64_t& size);

  // Up to `capacity` bytes of the current entry's content; 0 once it is all read.
  size_t read_content(uint8_t* destination, size_t capacity);

 private:
  // Runs a call of the reader, refilling its input as often as it asks; a PackError for any
  // other status than ok.
  template <typename Call>
  void pull(Call call);
  [[noreturn]] void fail(const std::string& reason) const;

  const RandomAccessInput& input_;
  uint64_t input_position_;
  uint64_t input_end_;
  payload::ArchiveReader reader_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  char16_t name_[payload::entry_name_capacity] = {};
  bool at_end_ = false;
};

struct ArchiveEntry {
  std::u16string name;
  std::vector<uint8_t> content;
  bool operator==(const ArchiveEntry&) const = default;
};

// Every entry of a blob held in memory (tests).
std::vector<ArchiveEntry> read_blob_entries(const std::vector<uint8_t>& blob);

}  // namespace pack
