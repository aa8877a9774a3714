#include "pack/progress.h"

#include <cmath>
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

std::string progress_text(const ProgressFigures& f, double seconds) {
  std::string text =
      "packing: " + std::to_string(f.files_done) + "/" + std::to_string(f.total_files) +
      " files, " + human_bytes(f.bytes_read) + " of " + human_bytes(f.total_bytes) + " read, " +
      human_bytes(f.bytes_compressed) + " compressed into " + human_bytes(f.bytes_out);
  if (f.bytes_compressed > 0 && seconds > 0 && f.bytes_compressed <= f.total_bytes) {
    const double rate = double(f.bytes_compressed) / seconds;
    const long left = std::lround(double(f.total_bytes - f.bytes_compressed) / rate);
    text += left >= 60 ? ", about " + std::to_string((left + 30) / 60) + " min left"
                       : ", about " + std::to_string(left) + " s left";
  }
  return text;
}

ProgressLine::ProgressLine(std::ostream& out, bool enabled, uint64_t total_files,
                           uint64_t total_bytes)
    : out_(out), enabled_(enabled), start_(std::chrono::steady_clock::now()), last_draw_(start_) {
  figures_.total_files = total_files;
  figures_.total_bytes = total_bytes;
}

void ProgressLine::reading(uint64_t files_done, uint64_t bytes_read) {
  figures_.files_done = files_done;
  figures_.bytes_read = bytes_read;
  draw();
}

void ProgressLine::compressing(uint64_t bytes_compressed, uint64_t bytes_out) {
  figures_.bytes_compressed = bytes_compressed;
  figures_.bytes_out = bytes_out;
  draw();
}

void ProgressLine::draw() {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < std::chrono::milliseconds(200)) return;
  last_draw_ = now;
  const std::string line =
      progress_text(figures_, std::chrono::duration<double>(now - start_).count());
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

std::optional<std::string> level_cost_note(int level, double seconds) {
  if (seconds < slow_pack_seconds) return std::nullopt;
  char text[200];
  std::snprintf(text, sizeof text,
                "packing at level %d took %.0f s; --level trades size for time: a lower level "
                "packs much faster, into a somewhat larger executable",
                level, seconds);
  return std::string(text);
}

std::string count_of(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

}  // namespace pack
