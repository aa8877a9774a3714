// A thin layer over zstd's streaming decoder: exact byte counts out of decoding steps, and
// the archive stream's fields out of those.

// The buffer-less calls (ZSTD_decompressBegin, ZSTD_decompressContinue) for a reader without
// a window of the decoder's own.
#define ZSTD_STATIC_LINKING_ONLY
#include "format/archive_reader.h"

#include <cstring>

namespace payload {

namespace {

// One decoding step without a window: the next piece of the frames that zstd asks for (a
// frame header, a block header, a block), decoded in place after what came before, which
// stays where it is as the history later blocks refer to. Between steps `size` is the fill
// and `pos` the read position, both counted from the buffer's start. A frame that follows
// the last one is read on, as ZSTD_decompressStream does.
ArchiveStatus step_in_output_buffer(ArchiveReader& reader) {
  ZSTD_inBuffer& input = reader.input;
  ZSTD_outBuffer& output = reader.output;
  const uint8_t* frames = static_cast<const uint8_t*>(input.src);
  size_t wanted = reader.decoding_steps++ == 0 ? 0 : ZSTD_nextSrcSizeToDecompress(reader.decoder);
  if (wanted == 0) {
    // A frame begins: the window check that ZSTD_decompressStream makes and these calls
    // leave out, and what is left of the input must hold the frame's header.
    ZSTD_frameHeader header;
    const size_t result = ZSTD_getFrameHeader(&header, frames + input.pos, input.size - input.pos);
    if (result != 0) return ZSTD_isError(result) ? ArchiveStatus::corrupt : ArchiveStatus::cut;
    if (header.frameType != ZSTD_frame || header.windowSize > reader.window_limit ||
        ZSTD_isError(ZSTD_decompressBegin(reader.decoder))) {
      return ArchiveStatus::corrupt;
    }
    wanted = ZSTD_nextSrcSizeToDecompress(reader.decoder);
  }
  if (input.size - input.pos < wanted) return ArchiveStatus::cut;
  const size_t result =
      ZSTD_decompressContinue(reader.decoder, static_cast<uint8_t*>(output.dst) + output.size,
                              reader.output_capacity - output.size, frames + input.pos, wanted);
  // A block that does not fit in what is left of the buffer is refused here as well.
  if (ZSTD_isError(result)) {
    reader.decoder_error = result;
    output.pos = output.size;
    return ArchiveStatus::corrupt;
  }
  input.pos += wanted;
  output.size += result;
  return ArchiveStatus::ok;
}

// Moves bytes of the stream until `moved` reaches `count`. Whether the last step filled the
// whole output buffer is known only within one call: zstd may then hold more output even
// when no input is left, so the call steps again rather than give up. With
// stop_at_frame_end, a frame decoded to its end ends the call with cut rather than let the
// next step read what follows the frame. Kept out of line: the stub carries it once instead
// of once for every kind of field.
[[gnu::noinline]] ArchiveStatus take(ArchiveReader& reader, uint8_t* destination, size_t count,
                                     size_t& moved, bool stop_at_frame_end = false) {
  ZSTD_outBuffer& output = reader.output;
  bool output_full = false;
  while (moved < count) {
    const size_t pending = output.size - output.pos;
    if (pending != 0) {
      const size_t n = count - moved < pending ? count - moved : pending;
      std::memcpy(destination + moved, static_cast<const uint8_t*>(output.dst) + output.pos, n);
      output.pos += n;
      moved += n;
    } else if (stop_at_frame_end && reader.frame_ended) {
      return ArchiveStatus::cut;
    } else if (reader.window == DecoderWindow::output_buffer) {
      if (reader.input.pos == reader.input.size) return ArchiveStatus::cut;
      ArchiveStatus status = step_in_output_buffer(reader);
      if (status != ArchiveStatus::ok) return status;
    } else if (reader.input.pos < reader.input.size || output_full) {
      // During the step the record's size is the capacity and pos counts what zstd wrote.
      // A step may write nothing (only a frame or block header consumed): decide again.
      ++reader.decoding_steps;
      output.pos = 0;
      output.size = reader.output_capacity;
      const size_t result = ZSTD_decompressStream(reader.decoder, &output, &reader.input);
      output_full = output.pos == reader.output_capacity;
      output.size = output.pos;
      output.pos = 0;
      // Any other result is zstd's hint of the input it wants next, which is not needed.
      if (ZSTD_isError(result)) {
        reader.decoder_error = result;
        output.size = 0;
        return ArchiveStatus::corrupt;
      }
      // 0: a frame is decoded to its end and all of it has been written out. zstd goes on
      // with a next frame at the next step, as it reads any stream of frames.
      reader.frame_ended = result == 0;
    } else {
      // Input used up and nothing held back, yet bytes are still wanted.
      return reader.more_input ? ArchiveStatus::input_wanted : ArchiveStatus::cut;
    }
  }
  return ArchiveStatus::ok;
}

// A unit or a size whose bytes all came: the pieces start again for the next field.
ArchiveStatus take_field(ArchiveReader& reader, size_t bytes) {
  ArchiveStatus status = take(reader, reader.partial, bytes, reader.partial_fill);
  if (status == ArchiveStatus::ok) reader.partial_fill = 0;
  return status;
}

}  // namespace

void archive_reader_start(ArchiveReader& reader, ZSTD_DCtx* decoder, void* output_buffer,
                          size_t capacity) {
  reader.decoder = decoder;
  reader.output = {output_buffer, 0, 0};
  reader.output_capacity = capacity;
}

void archive_reader_start_without_window(ArchiveReader& reader, ZSTD_DCtx* decoder,
                                         void* output_buffer, size_t capacity,
                                         uint64_t window_limit) {
  archive_reader_start(reader, decoder, output_buffer, capacity);
  reader.window = DecoderWindow::output_buffer;
  reader.window_limit = window_limit;
}

void archive_give_input(ArchiveReader& reader, const uint8_t* bytes, size_t length, bool last) {
  reader.input = {bytes, length, 0};
  reader.more_input = !last;
}

// One unit at a time, as the format has no length field: the check for room comes before
// each read, so a name of 1024 units is refused without reading what follows it.
ArchiveStatus archive_read_name(ArchiveReader& reader, char16_t* name) {
  for (;;) {
    if (reader.name_length == entry_name_capacity) return ArchiveStatus::name_too_long;
    ArchiveStatus status = take_field(reader, 2);
    if (status != ArchiveStatus::ok) return status;
    const char16_t unit = static_cast<char16_t>(reader.partial[0] | reader.partial[1] << 8);
    name[reader.name_length++] = unit;
    if (unit == 0) {
      reader.name_length = 0;
      return ArchiveStatus::ok;
    }
  }
}

ArchiveStatus archive_read_size(ArchiveReader& reader, uint64_t& size) {
  ArchiveStatus status = take_field(reader, 8);
  if (status != ArchiveStatus::ok) return status;
  // In 32-bit halves, which the compiler reads as two loads on a 32-bit target.
  const uint8_t* p = reader.partial;
  const uint32_t low =
      uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  const uint32_t high =
      uint32_t{p[4]} | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
  size = static_cast<uint64_t>(high) << 32 | low;
  reader.content_left = size;
  return ArchiveStatus::ok;
}

ArchiveStatus archive_read_content(ArchiveReader& reader, uint8_t* destination, size_t count,
                                   size_t& moved) {
  const size_t wanted = reader.content_left < count - moved
                            ? moved + static_cast<size_t>(reader.content_left)
                            : count;
  const size_t before = moved;
  ArchiveStatus status = take(reader, destination, wanted, moved);
  reader.content_left -= moved - before;
  return status;
}

ArchiveStatus archive_read_bytes(ArchiveReader& reader, uint8_t* destination, size_t count,
                                 size_t& moved) {
  return take(reader, destination, count, moved);
}

// One byte more than the stream holds is asked for: if it comes, the frame goes on after the
// end marker; if the frame ends first, that is the answer wanted.
ArchiveStatus archive_read_end(ArchiveReader& reader) {
  uint8_t after_end = 0;
  size_t moved = 0;
  ArchiveStatus status = take(reader, &after_end, 1, moved, true);
  if (status == ArchiveStatus::ok) return ArchiveStatus::trailing_data;
  if (status == ArchiveStatus::cut && reader.frame_ended) return ArchiveStatus::ok;
  return status;
}

}  // namespace payload
