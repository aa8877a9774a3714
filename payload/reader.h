// The decompressing stream reader: hands out the archive stream in exact byte counts,
// decoding the payload's zstd frame step by step into a 131,072-byte output buffer.
#pragma once

#include <cstddef>

namespace payload {

constexpr size_t output_buffer_size = 131072;

// Checks the blob's magic, allocates the output buffer and the decoder. Ends the process on
// any failure.
void payload_open();

// Stores exactly count bytes of the archive stream at destination, or ends the process.
void payload_read(void* destination, size_t count);

// Frees the decoder and the output buffer.
void payload_close();

// For the tests: how many decoding steps (calls of ZSTD_decompressStream) have been made, and
// the reader put back to its state at process start (freeing what an earlier test left).
size_t decoding_steps();
void reset_reader_for_tests();

}  // namespace payload
