// What the packing tool tells the user while and after it works: a progress line,
// redrawn in place on a terminal at most a few times a second, and the closing summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace pack {

std::string human_bytes(uint64_t bytes);  // "812 B", "41.3 MB" (powers of 1000)
// "1 file", "0 files", "2 files": the count and the word in the number it takes.
std::string count_of(uint64_t count, const char* one, const char* many);

class ProgressLine {
 public:
  ProgressLine(std::ostream& out, bool enabled, uint64_t total_files, uint64_t total_bytes);
  ~ProgressLine() { clear(); }

  void update(uint64_t files_done, uint64_t bytes_read, uint64_t bytes_written);
  void clear();

 private:
  std::ostream& out_;
  bool enabled_;
  uint64_t total_files_;
  uint64_t total_bytes_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  size_t drawn_width_ = 0;
};

}  // namespace pack
