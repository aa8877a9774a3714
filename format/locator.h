// The payload locator: a small record in the launcher stub's read-only data through which
// the launcher finds its payload blob without reading its own file.
//
// The stub is built once with the record empty. The packing tool finds the record by its
// signature in the stub's .rdata, adds a read-only section holding the blob, and writes the
// blob's relative virtual address and length into the record. Both sides include this header.
#pragma once

#include <cstdint>

namespace payload {

constexpr char locator_signature[16] = {'V', 'O', 'R', 'L', 'E', 'X', '-', 'O',
                                        'N', 'E', 'F', 'I', 'L', 'E', '-', '1'};

struct Locator {
  char signature[16];
  uint32_t blob_rva;     // relative to the image base; 0 in a stub that was never packed
  uint32_t blob_length;  // in bytes; 0 in a stub that was never packed
};
static_assert(sizeof(Locator) == 24, "the packing tool patches this record by offset");

// The record as the stub is built: the signature, and no blob.
constexpr Locator unpacked_locator() {
  Locator record = {};
  for (int i = 0; i < 16; ++i) record.signature[i] = locator_signature[i];
  return record;
}

}  // namespace payload
