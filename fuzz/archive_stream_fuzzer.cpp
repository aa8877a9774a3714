// Arbitrary bytes as the archive stream, compressed here into well-formed frames, so that
// the fuzzer's changes reach the archive walk instead of stopping at the decoder. Each run
// drives the shared reader directly, with the frames in pieces, against the stream's own
// bytes; then the launcher's extraction over the blob made of them.
//
// Byte 0 is the run's setting: bits 0 and 1 as in extraction_setting and the size of the
// reader's content reads, bits 2 to 7 a length at which the stream is cut into consecutive
// frames and the size of the pieces the reader is fed. The decoder delivers each frame's end
// on its own, so names, sizes and contents then straddle the reader's decoding steps at
// every offset the fuzzer likes. The rest of the input is the stream.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/archive_reader_drive.h"
#include "fuzz/extraction_check.h"

namespace {

ZSTD_CCtx* compressor() {
  static ZSTD_CCtx* context = [] {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0);
    return c;
  }();
  return context;
}

void append_frame(std::vector<uint8_t>& blob, const uint8_t* data, size_t size) {
  size_t start = blob.size();
  blob.resize(start + ZSTD_compressBound(size));
  size_t written =
      ZSTD_compress2(compressor(), blob.data() + start, blob.size() - start, data, size);
  if (ZSTD_isError(written)) std::abort();
  blob.resize(start + written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t setting = data[0];
  const uint8_t* stream = data + 1;
  size_t length = size - 1;
  size_t frame_length = (setting >> 2) == 0 ? length + 1 : 3 * (setting >> 2) * (setting >> 2);

  std::vector<uint8_t> blob = {'J', 'U', 'Q'};
  size_t offset = 0;
  do {
    size_t part = length - offset < frame_length ? length - offset : frame_length;
    append_frame(blob, stream + offset, part);
    offset += part;
  } while (offset < length);
  const size_t piece = 7 * (setting >> 2);
  const size_t counts[] = {1, 7, 4096, 1 << 20};
  fuzz::drive_archive_reader(stream, length, blob.data() + 3, blob.size() - 3, piece,
                             counts[setting & 3]);

  uint64_t trailer = blob.size() + 3;
  blob.insert(blob.end(), 3, 0);
  for (int i = 0; i < 8; ++i) blob.push_back(static_cast<uint8_t>(trailer >> (8 * i)));

  fuzz::check_extraction(blob.data(), blob.size(), fuzz::extraction_setting(setting));
  return 0;
}
