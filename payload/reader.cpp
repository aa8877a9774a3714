// The launcher's reader: what it allocates, and one message for every way the stream cannot
// be read. Whether the frame is rejected, cut short, or holds a name with no room for its
// terminator, the payload is damaged and the user can do nothing but get a good copy.
#include "payload/reader.h"

#include "diagnostics/fatal.h"
#include "format/payload.h"

namespace payload {

void payload_open(Reader& reader, sys::Blob blob) {
  // A stub that was never packed reports length 0: only bytes that are there are compared.
  for (size_t i = 0; i < sizeof blob_magic; ++i) {
    if (i >= blob.length || blob.start[i] != blob_magic[i]) {
      diagnostics::fatal_message(diagnostics::msg_no_attached_data);
    }
  }
  void* buffer = sys::crt_malloc(output_buffer_size);
  if (buffer == nullptr) diagnostics::fatal_message(diagnostics::msg_no_memory);
  archive_reader_start(reader, ZSTD_createDCtx(), buffer, output_buffer_size);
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
