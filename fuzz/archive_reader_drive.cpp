#include "fuzz/archive_reader_drive.h"

#include <zstd.h>

#include <string>
#include <vector>

#include "format/archive_reader.h"
#include "fuzz/fuzz_process.h"

namespace fuzz {

namespace {

using payload::ArchiveStatus;

// What a walk saw, as one text per field: "name <printable>", "size <n>", "content <n bytes
// and a checksum>", and last how it ended.
using Log = std::vector<std::string>;

std::string content_line(const std::string& content) {
  uint64_t sum = 1469598103934665603ull;
  for (unsigned char c : content) sum = (sum ^ c) * 1099511628211ull;
  return "content " + std::to_string(content.size()) + " " + std::to_string(sum);
}

// The format read straight off the bytes, apart from the reader.
Log walk_bytes(const uint8_t* stream, size_t size) {
  Log log;
  const auto ended = [&](const char* how) {
    log.push_back(how);
    return log;
  };
  size_t at = 0;
  for (;;) {
    std::u16string name;
    for (;;) {
      if (name.size() == payload::entry_name_capacity) return ended("name too long");
      if (at + 2 > size) return ended("cut");
      const char16_t unit = static_cast<char16_t>(stream[at] | stream[at + 1] << 8);
      at += 2;
      if (unit == 0) break;
      name += unit;
    }
    if (name.empty()) return ended("end marker");
    log.push_back("name " + printable(name));
    if (at + 8 > size) return ended("cut");
    uint64_t entry_size = 0;
    for (int i = 7; i >= 0; --i) entry_size = entry_size << 8 | stream[at + i];
    at += 8;
    log.push_back("size " + std::to_string(entry_size));
    const size_t available = size - at;
    if (entry_size > available) {
      log.push_back(content_line(std::string(stream + at, stream + size)));
      return ended("cut");
    }
    log.push_back(content_line(std::string(stream + at, stream + at + entry_size)));
    at += entry_size;
  }
}

class Drive {
 public:
  Drive(const uint8_t* frames, size_t size, size_t piece)
      : frames_(frames), size_(size), piece_(piece) {
    payload::archive_reader_start(reader_, decoder_, output_.data(), output_.size());
    give();
  }
  ~Drive() { ZSTD_freeDCtx(decoder_); }

  template <typename Call>
  ArchiveStatus pull(Call call) {
    ArchiveStatus status;
    while ((status = call()) == ArchiveStatus::input_wanted) {
      if (given_ == size_) finding("input wanted after the last piece", "");
      give();
    }
    return status;
  }

  Log walk(size_t count) {
    Log log;
    const auto ended = [&](ArchiveStatus status) {
      log.push_back(status == ArchiveStatus::cut ? "cut"
                    : status == ArchiveStatus::name_too_long
                        ? "name too long"
                        : "status " + std::to_string(int(status)));
      return log;
    };
    for (;;) {
      ArchiveStatus status = pull([&] { return payload::archive_read_name(reader_, name_); });
      if (status != ArchiveStatus::ok) return ended(status);
      if (name_[0] == 0) {
        log.push_back("end marker");
        return log;
      }
      log.push_back("name " + printable(name_));
      uint64_t size = 0;
      status = pull([&] { return payload::archive_read_size(reader_, size); });
      if (status != ArchiveStatus::ok) return ended(status);
      log.push_back("size " + std::to_string(size));
      std::string content;
      std::vector<uint8_t> chunk(count);
      while (reader_.content_left > 0) {
        size_t moved = 0;
        status = pull([&] {
          return payload::archive_read_content(reader_, chunk.data(), chunk.size(), moved);
        });
        if (moved > count) finding("a content read moved more than asked for", "");
        content.append(chunk.begin(), chunk.begin() + moved);
        if (status != ArchiveStatus::ok) {
          log.push_back(content_line(content));
          return ended(status);
        }
      }
      log.push_back(content_line(content));
    }
  }

 private:
  void give() {
    const size_t length = piece_ == 0 || size_ - given_ < piece_ ? size_ - given_ : piece_;
    payload::archive_give_input(reader_, frames_ + given_, length, given_ + length == size_);
    given_ += length;
  }

  const uint8_t* frames_;
  size_t size_;
  size_t piece_;
  size_t given_ = 0;
  payload::ArchiveReader reader_;
  ZSTD_DCtx* decoder_ = ZSTD_createDCtx();
  // Kept between runs: faulting in fresh pages costs more than a whole run.
  static inline std::vector<uint8_t> output_ = std::vector<uint8_t>(131072);
  char16_t name_[payload::entry_name_capacity] = {};
};

// The first name as the launcher's child reads it: the frames in one piece, decoded without
// a window into an output buffer that holds a name and a block, as far as the name's end.
std::string first_name_without_window(const uint8_t* frames, size_t size) {
  static std::vector<uint8_t> output(payload::first_name_output_capacity);
  static ZSTD_DCtx* decoder = ZSTD_createDCtx();
  payload::ArchiveReader reader;
  payload::archive_reader_start_without_window(reader, decoder, output.data(), output.size(),
                                               uint64_t{1} << payload::frame_window_log);
  payload::archive_give_input(reader, frames, size, true);
  char16_t name[payload::entry_name_capacity] = {};
  switch (payload::archive_read_name(reader, name)) {
    case ArchiveStatus::ok:
      return name[0] == 0 ? "end marker" : "name " + printable(name);
    case ArchiveStatus::cut:
      return "cut";
    case ArchiveStatus::name_too_long:
      return "name too long";
    default:
      return "status " + std::to_string(int(reader.decoder_error));
  }
}

std::string joined(const Log& log) {
  std::string out;
  for (const std::string& line : log) out += line + "\n";
  return out;
}

}  // namespace

void drive_archive_reader(const uint8_t* stream, size_t stream_size, const uint8_t* frames,
                          size_t frames_size, size_t piece, size_t count) {
  const Log expected = walk_bytes(stream, stream_size);
  Drive drive(frames, frames_size, piece);
  const Log got = drive.walk(count);
  if (got != expected) {
    finding("the shared reader differs from the stream's bytes",
            "piece " + std::to_string(piece) + ", count " + std::to_string(count) +
                "\nexpected:\n" + joined(expected) + "got:\n" + joined(got));
  }
  const std::string first = first_name_without_window(frames, frames_size);
  if (first != expected.front()) {
    finding("the first name read without a window differs from the stream's bytes",
            "expected: " + expected.front() + "\ngot: " + first);
  }
}

}  // namespace fuzz
