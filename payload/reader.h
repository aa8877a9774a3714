// The launcher's side of the archive reader (format/archive_reader.h): the blob it is handed,
// a 131,072-byte output buffer, and every status that is not ok turned into the decoder's
// message, which ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/archive_reader.h"
#include "platform/system.h"

namespace payload {

constexpr size_t output_buffer_size = 131072;

using Reader = ArchiveReader;

// How much of the stream will be read: all of it (the parent), or only the first entry's
// name (the child), for which the decoder needs no window of its own: blocks are decoded into
// the output buffer (first_name_output_capacity bytes) one after another, as far as it goes.
enum class Reading { whole_stream, first_name };

// Checks the blob's magic, allocates the output buffer and the decoder (which takes windows
// up to 2^frame_window_log bytes), and hands the reader the whole frame. Ends the process on
// any failure.
void payload_open(Reader& reader, sys::Blob blob, Reading reading = Reading::whole_stream);

// Stores exactly count bytes of the archive stream at destination, or ends the process.
void payload_read(Reader& reader, void* destination, size_t count);

// Ends the process with the decoder's message unless the status is ok.
void expect_readable(ArchiveStatus status);

// After the end marker: decodes the rest of the frame, which is where zstd compares the
// content checksum. True when the frame ends right after the end marker and only the blob's
// zero bytes and trailer follow it; a frame without a checksum (an older packer's, or a
// test's) is judged by its end alone.
bool payload_read_to_end(Reader& reader);

// Frees the decoder with its window and the output buffer: all the reader allocated. A reader
// that holds neither is left as it is.
void payload_close(Reader& reader);

}  // namespace payload
