#include "pack/progress.h"

#include <cstdio>

namespace pack {

std::string human_bytes(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double value = double(bytes) / 1000;
  int unit = 0;
  while (value >= 1000 && unit < 3) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

ProgressLine::ProgressLine(std::ostream& out, bool enabled, uint64_t total_files,
                           uint64_t total_bytes)
    : out_(out),
      enabled_(enabled),
      total_files_(total_files),
      total_bytes_(total_bytes),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

void ProgressLine::update(uint64_t files_done, uint64_t bytes_read, uint64_t bytes_written) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < std::chrono::milliseconds(200)) return;
  last_draw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const std::string line =
      "packing: " + std::to_string(files_done) + "/" + std::to_string(total_files_) + " files, " +
      human_bytes(bytes_read) + " of " + human_bytes(total_bytes_) + " read, " +
      human_bytes(bytes_written) + " compressed, " +
      human_bytes(uint64_t(seconds > 0 ? double(bytes_read) / seconds : 0)) + "/s";
  out_ << '\r' << line;
  if (line.size() < drawn_width_) out_ << std::string(drawn_width_ - line.size(), ' ');
  out_ << std::flush;
  drawn_width_ = line.size();
}

void ProgressLine::clear() {
  if (drawn_width_ == 0) return;
  out_ << '\r' << std::string(drawn_width_, ' ') << '\r' << std::flush;
  drawn_width_ = 0;
}

std::string count_of(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

}  // namespace pack
