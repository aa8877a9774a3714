// One Zstandard frame, written as a stream: no content size (the size is never pledged),
// a content checksum, no dictionary id, not single-segment, and the window asked for (the
// packer asks for the least that holds its stream). The launcher's decoder accepts windows up
// to 2^27 bytes, so the header is checked as it comes out: a frame with any other header is
// an error, never a warning.
#pragma once

#include <functional>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/payload.h"
#include "pack/byte_io.h"

struct ZSTD_CCtx_s;

namespace pack {

// Level 18, with long-distance matching, packs a 150 MB mix of DLLs, sources and random
// data to within 1.3 % of a solid LZMA installer's size in about 17 s, an eighth of that
// installer's packing time; level 9 takes about a second but is 9 % larger, and level 19
// gains only 0.2 % more for three times the time. Packing happens once per release and the
// download at every install, so size wins. Decoding speed hardly depends on the level.
// Measured again on the bench's large payload (150 MB, 4 threads): level 18 takes 33 s
// against 1.6 s at level 9 and 0.7 s at level 3, whose outputs are 8 % and 14 % larger;
// level 19 saves 0.3 % more for 60 % more time. 18 is the last level whose time buys a real
// saving, so it stays the default, for large applications too; the summary's note tells
// whoever waits how to trade.
constexpr int default_compression_level = 18;

struct FrameOptions {
  int level = default_compression_level;
  int threads = 0;  // compression threads; 0 means one per core
  int window_log = payload::frame_window_log;
  // Finds repeats up to the whole window back; with it zstd also cuts the input into jobs
  // small enough for all threads (without it, one job would span 512 MB).
  bool long_distance_matching = true;
  // For test executables only: when zstd declares a smaller window than window_log asks
  // for, raise the Window_Descriptor to it (a larger declared window is always valid).
  bool force_window_descriptor = false;
  // Called after each step of the compressor with the input bytes it has compressed so far
  // and the bytes that came out of them; zstd's worker threads run ahead of what is
  // written, and the end of the frame may take most of the time.
  std::function<void(uint64_t compressed, uint64_t produced)> on_progress = nullptr;
};

// The smallest window, from zstd's least (2^10 bytes) up to the launcher's limit, that holds
// a stream of `stream_bytes`: a match never reaches further back than the stream's start, so
// a larger window buys nothing, while the decoder sizes its history buffer from the window
// the frame declares (and Windows commits all of it), 128 MiB for any payload otherwise.
constexpr int window_log_for(uint64_t stream_bytes) {
  int log = 10;
  while (log < payload::frame_window_log && (uint64_t{1} << log) < stream_bytes) ++log;
  return log;
}

// The Window_Descriptor byte for a window of 2^window_log bytes.
constexpr uint8_t window_descriptor_for(int window_log) { return uint8_t((window_log - 10) << 3); }

class FrameWriter : public ByteSink {
 public:
  FrameWriter(ByteSink& out, const FrameOptions& options);
  ~FrameWriter() override;
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  using ByteSink::write;
  void write(const uint8_t* data, size_t length) override;  // compresses
  void finish();  // ends the frame; nothing may be written afterwards

  uint64_t bytes_in() const { return bytes_in_; }
  uint64_t bytes_out() const { return bytes_out_; }

 private:
  void emit(const uint8_t* data, size_t length);
  void check_header();
  void report_progress();

  ByteSink& out_;
  FrameOptions options_;
  ZSTD_CCtx_s* context_ = nullptr;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> header_;  // held back until the frame header is complete and checked
  bool header_checked_ = false;
  bool finished_ = false;
  uint64_t bytes_in_ = 0;
  uint64_t bytes_out_ = 0;
};

// Resolves FrameOptions::threads = 0 to the number of cores.
int effective_threads(int threads);

}  // namespace pack
