// The payload blob: "JUQ", one Zstandard frame holding the archive stream, three zero
// bytes, and an 8-byte little-endian trailer holding its own offset (blob length - 8).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pack/archive/frame_writer.h"
#include "pack/byte_io.h"

namespace pack {

class BlobWriter {
 public:
  BlobWriter(ByteSink& out, const FrameOptions& options);  // writes the magic

  // Where the archive stream goes; it is compressed on the way.
  FrameWriter& archive() { return frame_; }

  uint64_t finish();  // ends the frame, writes the tail; returns the blob's length

 private:
  ByteSink& out_;
  FrameWriter frame_;
};

// The blob around an archive stream held in memory (tests, test executables).
std::vector<uint8_t> make_blob(std::span<const uint8_t> archive_stream,
                               const FrameOptions& options);

}  // namespace pack
