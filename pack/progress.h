// What the packing tool tells the user while and after it works: a progress line,
// redrawn in place on a terminal at most a few times a second, and the closing summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace pack {

std::string human_bytes(uint64_t bytes);  // "812 B", "41.3 MB" (powers of 1000)
// "1 file", "0 files", "2 files": the count and the word in the number it takes.
std::string count_of(uint64_t count, const char* one, const char* many);

// What a progress line shows: reading runs ahead of compression, which may go on long after
// the last file was read.
struct ProgressFigures {
  uint64_t files_done = 0;
  uint64_t total_files = 0;
  uint64_t bytes_read = 0;
  uint64_t total_bytes = 0;
  uint64_t bytes_compressed = 0;  // input bytes the compressor is done with
  uint64_t bytes_out = 0;         // what they became
};

// "packing: 3/10 files, 85.2 MB of 118.8 MB read, 40.1 MB compressed into 17.0 MB, about
// 35 s left", the estimate from the compression rate so far (none before the first bytes).
std::string progress_text(const ProgressFigures& figures, double seconds);

// A pack that took long enough to notice ends with a note of what the level cost and how to
// trade it; a quick one without.
constexpr double slow_pack_seconds = 10;
std::optional<std::string> level_cost_note(int level, double seconds);

class ProgressLine {
 public:
  ProgressLine(std::ostream& out, bool enabled, uint64_t total_files, uint64_t total_bytes);
  ~ProgressLine() { clear(); }

  void reading(uint64_t files_done, uint64_t bytes_read);
  void compressing(uint64_t bytes_compressed, uint64_t bytes_out);
  void clear();

 private:
  void draw();

  std::ostream& out_;
  bool enabled_;
  ProgressFigures figures_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  size_t drawn_width_ = 0;
};

}  // namespace pack
