// A thin layer over zstd's streaming decoder: exact byte counts out of decoding steps, and
// the archive stream's fields out of those.
#include "format/archive_reader.h"

#include <cstring>

namespace payload {

namespace {

// Moves bytes of the stream until `moved` reaches `count`. Whether the last step filled the
// whole output buffer is known only within one call: zstd may then hold more output even
// when no input is left, so the call steps again rather than give up. Kept out of line: the
// stub carries it once instead of once for every kind of field.
[[gnu::noinline]] ArchiveStatus take(ArchiveReader& reader, uint8_t* destination, size_t count,
                                     size_t& moved) {
  ZSTD_outBuffer& output = reader.output;
  bool output_full = false;
  while (moved < count) {
    const size_t pending = output.size - output.pos;
    if (pending != 0) {
      const size_t n = count - moved < pending ? count - moved : pending;
      std::memcpy(destination + moved, static_cast<const uint8_t*>(output.dst) + output.pos, n);
      output.pos += n;
      moved += n;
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

}  // namespace payload
