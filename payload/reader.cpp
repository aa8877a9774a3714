// A thin adapter from zstd's streaming decoder to reads of exact byte counts.
#include "payload/reader.h"

#include <cstdint>
#include <cstring>

#include "diagnostics/fatal.h"
#include "format/payload.h"
#include "platform/system.h"

namespace payload {

namespace {

// One call of ZSTD_decompressStream into the whole output buffer. Returns whether it filled
// the buffer: zstd may then hold more output even when no input is left. During the step the
// output record's size is the capacity and pos counts what zstd wrote.
bool decoding_step(Reader& reader) {
  ZSTD_outBuffer& output = reader.output;
  ++reader.decoding_steps;
  output.pos = 0;
  output.size = output_buffer_size;
  size_t result = ZSTD_decompressStream(reader.decoder, &output, &reader.input);
  bool full = output.pos == output_buffer_size;
  // Any other result is zstd's hint of the input it wants next, which the reader ignores.
  if (ZSTD_isError(result)) diagnostics::fatal_message(diagnostics::msg_decode_failed);
  output.size = output.pos;
  output.pos = 0;
  return full;
}

}  // namespace

void payload_open(Reader& reader) {
  sys::Blob blob = sys::attached_payload();
  // A stub that was never packed reports length 0: only bytes that are there are compared.
  for (size_t i = 0; i < sizeof blob_magic; ++i) {
    if (i >= blob.length || blob.start[i] != blob_magic[i]) {
      diagnostics::fatal_message(diagnostics::msg_no_attached_data);
    }
  }
  reader.output = {sys::crt_malloc(output_buffer_size), 0, 0};
  if (reader.output.dst == nullptr) diagnostics::fatal_message(diagnostics::msg_no_memory);
  reader.decoder = ZSTD_createDCtx();
  if (reader.decoder == nullptr) diagnostics::fatal_message(diagnostics::msg_no_memory);
  reader.input = {blob.start + sizeof blob_magic, blob.length - sizeof blob_magic, 0};
}

void payload_read(Reader& reader, void* destination, size_t count) {
  ZSTD_outBuffer& output = reader.output;
  auto* to = static_cast<uint8_t*>(destination);
  bool output_full = false;
  while (count > 0) {
    size_t pending = output.size - output.pos;
    if (pending != 0) {
      size_t n = count < pending ? count : pending;
      std::memcpy(to, static_cast<const uint8_t*>(output.dst) + output.pos, n);
      to += n;
      output.pos += n;
      count -= n;
    } else if (reader.input.pos < reader.input.size || output_full) {
      // A step may write nothing (only a frame or block header consumed): decide again.
      output_full = decoding_step(reader);
    } else {
      // Input consumed and nothing held back, yet bytes are still wanted: the stream is cut.
      diagnostics::fatal_message(diagnostics::msg_decode_failed);
    }
  }
}

void payload_close(Reader& reader) {
  ZSTD_freeDCtx(reader.decoder);
  sys::crt_free(reader.output.dst);
  // Cleared so that a second close frees nothing twice.
  reader.decoder = nullptr;
  reader.output.dst = nullptr;
}

}  // namespace payload
