// The launcher's reader: what it allocates, and one message for every way the stream cannot
// be read. Whether the frame is rejected, cut short, or holds a name with no room for its
// terminator, the payload is damaged and the user can do nothing but get a good copy.

// ZSTD_createDCtx_advanced and its memory functions.
#define ZSTD_STATIC_LINKING_ONLY
#include "payload/reader.h"

#include "diagnostics/fatal.h"
#include "format/payload.h"

namespace payload {

namespace {

// zstd's own allocations (the context, and the window it makes at the frame header) go
// through the C runtime's malloc as before, by way of the seam, so that what the reader
// holds can be counted and given back like any other block.
void* allocate_for_decoder(void*, size_t size) { return sys::crt_malloc(size); }
void free_for_decoder(void*, void* block) { sys::crt_free(block); }

// A context with zstd's defaults but one: the largest window it accepts is stated here
// rather than left to the library's build. zstd sizes the window it allocates by the frame
// header (the declared window, or the content size when the frame records a smaller one);
// a frame that declares more than this is refused before anything is allocated for it.
ZSTD_DCtx* create_decoder() {
  ZSTD_DCtx* decoder =
      ZSTD_createDCtx_advanced(ZSTD_customMem{allocate_for_decoder, free_for_decoder, nullptr});
  if (decoder != nullptr &&
      ZSTD_isError(ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, frame_window_log))) {
    diagnostics::abort_process();  // the limit lies within zstd's bounds
  }
  return decoder;
}

}  // namespace

void payload_open(Reader& reader, sys::Blob blob, Reading reading) {
  // A stub that was never packed reports length 0: only bytes that are there are compared.
  for (size_t i = 0; i < sizeof blob_magic; ++i) {
    if (i >= blob.length || blob.start[i] != blob_magic[i]) {
      diagnostics::fatal_message(diagnostics::msg_no_attached_data);
    }
  }
  const size_t capacity =
      reading == Reading::whole_stream ? output_buffer_size : first_name_output_capacity;
  void* buffer = sys::crt_malloc(capacity);
  if (buffer == nullptr) diagnostics::fatal_message(diagnostics::msg_no_memory);
  if (reading == Reading::whole_stream) {
    archive_reader_start(reader, create_decoder(), buffer, capacity);
  } else {
    archive_reader_start_without_window(reader, create_decoder(), buffer, capacity,
                                        uint64_t{1} << frame_window_log);
  }
  if (reader.decoder == nullptr) diagnostics::fatal_message(diagnostics::msg_no_memory);
  // The whole frame at once: the image holds all of it.
  archive_give_input(reader, blob.start + sizeof blob_magic, blob.length - sizeof blob_magic, true);
}

void payload_read(Reader& reader, void* destination, size_t count) {
  size_t moved = 0;
  expect_readable(archive_read_bytes(reader, static_cast<uint8_t*>(destination), count, moved));
}

void expect_readable(ArchiveStatus status) {
  if (status != ArchiveStatus::ok) diagnostics::fatal_message(diagnostics::msg_decode_failed);
}

// Freeing the context frees the window zstd allocated through it.
bool payload_read_to_end(Reader& reader) {
  return archive_read_end(reader) == ArchiveStatus::ok &&
         reader.input.size - reader.input.pos == blob_tail_size;
}

void payload_close(Reader& reader) {
  ZSTD_freeDCtx(reader.decoder);
  sys::crt_free(reader.output.dst);
  // Cleared so that a second close frees nothing twice.
  reader.decoder = nullptr;
  reader.output.dst = nullptr;
}

}  // namespace payload
