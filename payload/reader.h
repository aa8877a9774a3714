// The decompressing stream reader: hands out the archive stream in exact byte counts,
// decoding the payload's zstd frame step by step into a 131,072-byte output buffer.
#pragma once

#include <zstd.h>

#include <cstddef>

namespace payload {

constexpr size_t output_buffer_size = 131072;

// A reader's whole state lives in zstd's two buffer records: the input record walks the
// frame, and the output record, between decoding steps, holds the fill in `size` and the read
// position in `pos` (both 0 before the first read, so that it starts with a step).
struct Reader {
  ZSTD_inBuffer input = {nullptr, 0, 0};
  ZSTD_outBuffer output = {nullptr, 0, 0};
  ZSTD_DCtx* decoder = nullptr;
  size_t decoding_steps = 0;  // calls of ZSTD_decompressStream so far
};

// Checks the blob's magic, allocates the output buffer and the decoder. Ends the process on
// any failure.
void payload_open(Reader& reader);

// Stores exactly count bytes of the archive stream at destination, or ends the process.
void payload_read(Reader& reader, void* destination, size_t count);

// Frees the decoder and the output buffer; a reader that holds neither is left as it is.
void payload_close(Reader& reader);

}  // namespace payload
