// The PE image checksum: the 16-bit one's-complement sum of the file taken as
// little-endian 16-bit words (the checksum field counting as 0, an odd last byte as a word
// with a zero high byte), folded to 16 bits, plus the file length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pack::pe {

class Checksum {
 public:
  // Adds bytes found at `offset` in the file; parts may come in any order, each once.
  void add(uint64_t offset, const uint8_t* data, size_t length);
  uint32_t value(uint64_t file_length) const;

 private:
  uint64_t sum_ = 0;
};

}  // namespace pack::pe
