// Arbitrary bytes as the payload blob: the magic test, the decoder over whatever frame the
// bytes make, and the archive walk over whatever they decode to.
//
// Byte 0 is the run's setting (see extraction_setting); the rest is the blob.
#include <cstddef>
#include <cstdint>

#include "fuzz/extraction_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::check_extraction(data + 1, size - 1, fuzz::extraction_setting(data[0]));
  return 0;
}
