// A thin adapter from zstd's streaming decoder to reads of exact byte counts. All state lives
// in zstd's two buffer records: the input record walks the frame, and the output record,
// between decoding steps, holds the fill in `size` and the read position in `pos`.
#include "payload/reader.h"

#include <zstd.h>

#include <cstdint>
#include <cstring>

#include "diagnostics/fatal.h"
#include "format/payload.h"
#include "platform/system.h"

namespace payload {

namespace {

ZSTD_inBuffer input = {nullptr, 0, 0};
// During a step: size is the capacity and pos counts what zstd wrote. Between steps: size is
// the fill and pos the read position; both 0 before the first read, so it starts with a step.
ZSTD_outBuffer output = {nullptr, 0, 0};
ZSTD_DCtx* context = nullptr;
size_t steps = 0;

// One call of ZSTD_decompressStream into the whole output buffer. Returns whether it filled
// the buffer: zstd may then hold more output even when no input is left.
bool decoding_step() {
  ++steps;
  output.pos = 0;
  output.size = output_buffer_size;
  size_t result = ZSTD_decompressStream(context, &output, &input);
  bool full = output.pos == output_buffer_size;
  // Any other result is zstd's hint of the input it wants next, which the reader ignores.
  if (ZSTD_isError(result)) diagnostics::fatal_message(diagnostics::msg_decode_failed);
  output.size = output.pos;
  output.pos = 0;
  return full;
}

}  // namespace

void payload_open() {
  sys::Blob blob = sys::attached_payload();
  // A stub that was never packed reports length 0: only bytes that are there are compared.
  for (size_t i = 0; i < sizeof blob_magic; ++i) {
    if (i >= blob.length || blob.start[i] != blob_magic[i]) {
      diagnostics::fatal_message(diagnostics::msg_no_attached_data);
    }
  }
  output = {sys::crt_malloc(output_buffer_size), 0, 0};
  if (output.dst == nullptr) diagnostics::fatal_message(diagnostics::msg_no_memory);
  context = ZSTD_createDCtx();
  if (context == nullptr) diagnostics::fatal_message(diagnostics::msg_no_memory);
  input = {blob.start + sizeof blob_magic, blob.length - sizeof blob_magic, 0};
}

void payload_read(void* destination, size_t count) {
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
    } else if (input.pos < input.size || output_full) {
      // A step may write nothing (only a frame or block header consumed): decide again.
      output_full = decoding_step();
    } else {
      // Input consumed and nothing held back, yet bytes are still wanted: the stream is cut.
      diagnostics::fatal_message(diagnostics::msg_decode_failed);
    }
  }
}

void payload_close() {
  ZSTD_freeDCtx(context);
  sys::crt_free(output.dst);
  // Cleared only so that reset_for_tests cannot free them a second time.
  context = nullptr;
  output.dst = nullptr;
}

size_t decoding_steps() { return steps; }

void reset_reader_for_tests() {
  if (context != nullptr) payload_close();
  if (output.dst != nullptr) sys::crt_free(output.dst);
  input = {nullptr, 0, 0};
  output = {nullptr, 0, 0};
  context = nullptr;
  steps = 0;
}

}  // namespace payload
