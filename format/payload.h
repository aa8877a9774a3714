// The payload blob and the archive stream inside it.
//
// Blob: "JUQ", one Zstandard frame, three zero bytes, and an 8-byte little-endian trailer
// holding its own offset. The frame decompresses to the archive stream: entries of
// (UTF-16LE name with a 0 terminator, 64-bit little-endian size, content), closed by a
// single 0 code unit where the next name would begin.
#pragma once

#include <cstddef>
#include <cstdint>

namespace payload {

constexpr uint8_t blob_magic[3] = {'J', 'U', 'Q'};
constexpr size_t blob_tail_size = 3 + 8;  // the zero bytes and the trailer after the frame

// The frame header the packer writes: no content size, no dictionary id, not single-segment,
// a window of at most 2^27 bytes (the decoder's default limit; the packer declares the least
// power of two that holds the archive stream, so that the decoder's history buffer is no
// larger than the payload needs), and a content checksum (zstd's
// XXH64 of the archive stream, 4 bytes after the last block), which zstd compares when it
// decodes the frame's end. The launcher reads a frame without the checksum (0x00, an
// earlier packer's) as well; it then has nothing to compare.
constexpr uint8_t frame_header_descriptor = 0x04;
constexpr uint8_t frame_header_descriptor_without_checksum = 0x00;
// The largest window, which a stream of more than 64 MiB declares.
constexpr uint8_t frame_window_descriptor = 0x88;
constexpr int frame_window_log = 27;

// Limits that come from the launcher's buffers, terminator included.
constexpr size_t entry_name_capacity = 1024;
constexpr size_t entry_path_capacity = 4096;

}  // namespace payload
