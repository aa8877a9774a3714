// The content hash of the cache index: XXH64 with seed 0, computed in pieces. The stub has
// it from the zstd decoder it links (zstd's own copy of xxHash, which checks frames with it);
// the host's packer and tests compile the same source. Both sides include this header.
//
// A 64-bit hash of this kind tells a damaged file (a cut, a disk error, a tool that changed
// it) from the one packed; it is no defence against someone who means to change a file, who
// could as well change the executable and its index.
#pragma once

#include <cstddef>
#include <cstdint>

namespace payload {

// Room for xxHash's own state, which content_hash.cpp checks fits.
struct ContentHash {
  alignas(8) uint8_t state[96] = {};
};

void content_hash_begin(ContentHash& hash);
void content_hash_add(ContentHash& hash, const void* data, size_t length);
uint64_t content_hash_end(const ContentHash& hash);

}  // namespace payload
