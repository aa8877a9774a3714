// The one reader of the archive stream, for the launcher and the packer alike. It is handed
// the frame's bytes and an output buffer, decodes step by step, and hands out the stream's
// fields in their order: a name, then (unless the name is the end marker) its size, then its
// content, and so on. Each call says how it went; the reader calls no system function and
// never ends the process, so what a status means to the user is its caller's to say.
//
// Like zstd's own streaming calls it works on caller-owned records: the input may come in one
// piece (the launcher's image holds the whole blob) or in pieces (the packer reads a file);
// a field that runs out of input part-way is taken up again by the same call once the input
// record has been refilled.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <cstdint>

#include "format/payload.h"

namespace payload {

enum class ArchiveStatus : uint8_t {
  ok,
  input_wanted,   // the input record is used up and more was promised: refill it, call again
  cut,            // the input ended before the field did
  corrupt,        // the decoder refused the frame
  name_too_long,  // no terminator within entry_name_capacity units
  trailing_data,  // the frame goes on after the end marker
};

// How the decoder keeps the history that later blocks refer to. A window of its own, as large
// as the frame declares, lets the stream be read to any length through the output buffer;
// without it, blocks are decoded one after another into the output buffer itself, which is
// then the only history, so the stream can be read only as far as that buffer reaches. That
// is enough for a reader that wants no more than the beginning of the stream (the first
// name), and needs no window at all.
enum class DecoderWindow : uint8_t { own, output_buffer };

// The whole state: zstd's two buffer records, the decoder, and how far a field that ran out
// of input had got. Between decoding steps the output record holds the fill in `size` and
// the read position in `pos` (both 0 before the first read, so that it starts with a step).
struct ArchiveReader {
  ZSTD_inBuffer input = {nullptr, 0, 0};
  // More input was promised after this record's; all fields zero at the start, so that the
  // launcher's state stays in zero-filled memory.
  bool more_input = false;
  ZSTD_outBuffer output = {nullptr, 0, 0};
  size_t output_capacity = 0;
  ZSTD_DCtx* decoder = nullptr;
  DecoderWindow window = DecoderWindow::own;
  uint64_t window_limit = 0;  // without a window: the largest the frame may declare
  size_t decoding_steps = 0;  // calls of ZSTD_decompressStream (or ZSTD_decompressContinue)
  size_t decoder_error = 0;   // zstd's code for the step that found the frame corrupt
  // The last decoding step ended a frame: the point at which zstd compares the content
  // checksum, for a frame that carries one.
  bool frame_ended = false;
  // The units of the name being read, and the bytes of a unit or size not yet whole.
  size_t name_length = 0;
  uint8_t partial[8] = {};
  size_t partial_fill = 0;
  uint64_t content_left = 0;  // of the entry whose size was read last
};

// Starts a reader that never ran on the caller's decoder (made with zstd's defaults, which accept
// windows up to 2^27 bytes) and output buffer of `capacity` bytes; the input follows.
void archive_reader_start(ArchiveReader& reader, ZSTD_DCtx* decoder, void* output_buffer,
                          size_t capacity);

// The output buffer that lets a reader without a window of its own read the first entry's
// name whatever the blocks' sizes: before a further block is decoded, less than a whole
// name has come, and a block holds at most ZSTD_BLOCKSIZE_MAX bytes.
constexpr size_t first_name_output_capacity = ZSTD_BLOCKSIZE_MAX + 2 * entry_name_capacity;

// The same without a window of the decoder's own (DecoderWindow::output_buffer), for a reader
// that reads only the stream's beginning: the decoder allocates nothing beyond its context,
// and a read past the output buffer's end is a status of corrupt. The input must come in
// one piece. A frame whose window is above window_limit is refused as the decoder would.
void archive_reader_start_without_window(ArchiveReader& reader, ZSTD_DCtx* decoder,
                                         void* output_buffer, size_t capacity,
                                         uint64_t window_limit);

// The next bytes of the frame; `last` when nothing comes after them.
void archive_give_input(ArchiveReader& reader, const uint8_t* bytes, size_t length, bool last);

// The next entry's name, terminated, into `name` (entry_name_capacity units); an empty name
// is the end marker. After input_wanted, call again with the same buffer.
ArchiveStatus archive_read_name(ArchiveReader& reader, char16_t* name);

// The size of the entry whose name was read last; its content is then due.
ArchiveStatus archive_read_size(ArchiveReader& reader, uint64_t& size);

// The next min(count, content left) bytes of the entry's content; `moved` grows by what
// arrived, so a call after input_wanted goes on where the last one stopped.
ArchiveStatus archive_read_content(ArchiveReader& reader, uint8_t* destination, size_t count,
                                   size_t& moved);

// Exactly `count` raw bytes of the stream, whatever field they belong to; `moved` as above.
ArchiveStatus archive_read_bytes(ArchiveReader& reader, uint8_t* destination, size_t count,
                                 size_t& moved);

// After the end marker: decodes what is left of the frame, so that zstd meets its end and
// compares the content checksum there (the end marker lies inside the last block, so a
// reader that stops at it may never get that far). ok when the frame ends with nothing
// after the end marker, trailing_data when it goes on; a checksum that differs is corrupt.
// Whether the frame ends where the blob's tail begins is the caller's to judge: the input
// record still holds what follows the frame.
ArchiveStatus archive_read_end(ArchiveReader& reader);

// Whether a name stays below the directory it is joined to: relative, separated by
// backslashes only, with no empty component and none that Windows reads as "." or ".."
// (it drops trailing dots and blanks, so "..." and ". ." count too), and no colon. The
// packer writes nothing else; a name outside this rule comes from a damaged or hostile
// payload and must not place a file outside that directory.
bool entry_name_stays_below(const char16_t* name);

}  // namespace payload
