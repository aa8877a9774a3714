#include "pack/pe/pe_checksum.h"

namespace pack::pe {

// The sum is kept unfolded: folding once at the end gives the same value as folding after
// every word, and lets the parts be added in any order.
void Checksum::add(uint64_t offset, const uint8_t* data, size_t length) {
  size_t i = 0;
  if (length > 0 && offset % 2 == 1) {
    sum_ += uint64_t(data[0]) << 8;
    i = 1;
  }
  for (; i + 1 < length; i += 2) sum_ += uint64_t(data[i]) | uint64_t(data[i + 1]) << 8;
  if (i < length) sum_ += data[i];
}

uint32_t Checksum::value(uint64_t file_length) const {
  uint64_t sum = sum_;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint32_t(sum + file_length);
}

}  // namespace pack::pe
