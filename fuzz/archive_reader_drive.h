// The archive stream target's first check: the shared reader (format/archive_reader.h) fed the
// frames alone, in pieces, against a walk of the stream bytes that the target compressed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// `frames` decode to exactly `stream`; they are handed to the reader `piece` bytes at a time
// (0: all at once), and content is read `count` bytes at a time; the first name is also read
// as the launcher's child reads it, without a decoder window. A difference is a finding.
void drive_archive_reader(const uint8_t* stream, size_t stream_size, const uint8_t* frames,
                          size_t frames_size, size_t piece, size_t count);

}  // namespace fuzz
