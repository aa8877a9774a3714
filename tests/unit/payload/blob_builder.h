// Payload blobs for the reader and extraction tests, built with libzstd directly: an archive
// stream from (name, content) pairs, one frame with the header the launcher's packer writes
// (or an earlier packer's, without the checksum), and the blob around it.
#pragma once

#include <zstd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format/payload.h"

namespace blob_builder {

using Bytes = std::vector<uint8_t>;

struct Entry {
  std::u16string name;
  std::string content;
};

inline void append_unit(Bytes& out, char16_t unit) {
  out.push_back(static_cast<uint8_t>(unit & 0xFF));
  out.push_back(static_cast<uint8_t>(unit >> 8));
}

inline void append_u64(Bytes& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The archive stream; with end_marker false it stops after the last content.
inline Bytes archive(const std::vector<Entry>& entries, bool end_marker = true) {
  Bytes out;
  for (const Entry& entry : entries) {
    for (char16_t unit : entry.name) append_unit(out, unit);
    append_unit(out, 0);
    append_u64(out, entry.content.size());
    out.insert(out.end(), entry.content.begin(), entry.content.end());
  }
  if (end_marker) append_unit(out, 0);
  return out;
}

// With the packer's content checksum, or without it, as an earlier packer wrote frames.
enum class Checksum { with, without };

// One frame holding content. zstd shrinks the window to the size of a short input; the
// Window_Descriptor is then raised to the one asked for, which is valid for any frame (a
// declared window only has to be at least the distance the blocks use).
inline Bytes frame(const Bytes& content, int window_log = payload::frame_window_log,
                   Checksum checksum = Checksum::with) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum == Checksum::with ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_dictIDFlag, 0);
  Bytes out(ZSTD_compressBound(content.size()));
  size_t written = ZSTD_compress2(context, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(written)) << ZSTD_getErrorName(written);
  out.resize(written);
  EXPECT_EQ(out[4], checksum == Checksum::with ? payload::frame_header_descriptor
                                               : payload::frame_header_descriptor_without_checksum);
  out[5] = static_cast<uint8_t>((window_log - 10) << 3);
  return out;
}

// One frame holding content whose blocks end at the given offsets (ascending, inside the
// content) and then every ZSTD_BLOCKSIZE_MAX bytes: a compressor that flushes may write
// a block of any size first, and the first name may then span several blocks.
inline Bytes frame_with_blocks_ending_at(const Bytes& content, const std::vector<size_t>& ends) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, payload::frame_window_log);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  Bytes out(ZSTD_compressBound(content.size()) + 64 * (ends.size() + 1));
  ZSTD_outBuffer output = {out.data(), out.size(), 0};
  size_t from = 0;
  for (size_t i = 0; i <= ends.size(); ++i) {
    const size_t to = i < ends.size() ? ends[i] : content.size();
    ZSTD_inBuffer input = {content.data() + from, to - from, 0};
    size_t left = 0;
    do {
      left = ZSTD_compressStream2(context, &output, &input,
                                  i < ends.size() ? ZSTD_e_flush : ZSTD_e_end);
      EXPECT_FALSE(ZSTD_isError(left)) << ZSTD_getErrorName(left);
    } while (left != 0 && !ZSTD_isError(left));
    from = to;
  }
  ZSTD_freeCCtx(context);
  out.resize(output.pos);
  EXPECT_EQ(out[4], payload::frame_header_descriptor);
  return out;
}

// "JUQ", the frame, three zero bytes and the trailer holding its own offset.
inline Bytes blob(const Bytes& frame_bytes) {
  Bytes out(payload::blob_magic, payload::blob_magic + 3);
  out.insert(out.end(), frame_bytes.begin(), frame_bytes.end());
  out.insert(out.end(), 3, 0);
  append_u64(out, out.size());
  return out;
}

inline Bytes blob_of(const std::vector<Entry>& entries) { return blob(frame(archive(entries))); }

// Content that compresses poorly, so that blocks and steps are of realistic size.
inline std::string noise(size_t size, uint32_t seed = 1) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed);
  }
  return out;
}

}  // namespace blob_builder
