// What every fuzz target shares: a fresh launcher process per input, a reader over the
// input bytes, Windows' reading of a path, and the way a target reports what it found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// The fake system and every module of the launcher back to their state at process start.
void fresh_process();

// One launcher lifetime: a fresh process on entry, and again on leaving, so that a run
// releases what it allocated. libFuzzer runs an input a second time, to look for a leak,
// whenever a run ends with more allocations alive than it began with.
struct ProcessLifetime {
  ProcessLifetime() { fresh_process(); }
  ~ProcessLifetime() { fresh_process(); }
  ProcessLifetime(const ProcessLifetime&) = delete;
  ProcessLifetime& operator=(const ProcessLifetime&) = delete;
};

// Takes the fuzzer's bytes from the front; past the end every read yields zeros.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte();
  uint16_t unit();
  // Code units up to a 0 unit (consumed) or the end of the input.
  std::u16string text();
  const uint8_t* rest() const { return data_ + position_; }
  size_t rest_size() const { return size_ - position_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// The components Windows would open for path: both separators count, empty components and
// "." go, ".." takes one away (never above the first component). A component made only of
// dots and blanks loses its trailing dots and blanks on Windows, so it is read as "." or
// "..", whichever is the worse case. Letters are folded to ASCII lower case.
std::vector<std::u16string> resolved_components(const std::u16string& path);

// Whether path resolves to root or to something below it.
bool resolves_within(const std::u16string& path, const std::u16string& root);
// Whether path resolves to root or to one of the directories above it.
bool resolves_above(const std::u16string& path, const std::u16string& root);

// Prints what was found with the details that reproduce it and ends the run, so that
// libFuzzer keeps the input as a crash.
[[noreturn]] void finding(const std::string& what, const std::string& detail);

// UTF-8 with every unit outside printable ASCII as \uXXXX: exact, and readable in a log.
std::string printable(const std::u16string& text);

}  // namespace fuzz
