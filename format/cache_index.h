// The cache index: what a complete unpacked copy of the payload holds, which the packing tool
// writes into the image beside the payload blob and the launcher compares a cached copy with
// before it runs from it.
//
// Layout (little-endian): a header of four 32-bit words (the magic "VXCI", the entry count,
// the names' length in code units, 0), then one 24-byte entry per file and directory below
// the version directory, sorted by name (code unit by code unit), then the names, UTF-16LE,
// back to back. An entry: the name's offset and length in code units (32 and 16 bits), its
// kind (8 bits), a zero byte, its size (64 bits, 0 for a directory) and its content hash
// (64 bits, XXH64 with seed 0 of the content, 0 for a directory). Names are relative, with
// backslashes, as the archive stores them. Both sides include this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace payload {

constexpr uint32_t cache_index_magic = 0x49435856;  // "VXCI"
constexpr size_t cache_index_header_size = 16;
constexpr size_t cache_index_entry_size = 24;

enum class CacheEntryKind : uint8_t { file = 1, directory = 2 };

struct CacheIndexEntry {
  const uint8_t* name;  // UTF-16LE, not terminated
  size_t name_length;   // code units
  CacheEntryKind kind;
  uint64_t size;
  uint64_t hash;
};

// An index in the image, checked once for its bounds (every entry's name inside the names).
struct CacheIndex {
  const uint8_t* bytes = nullptr;
  size_t entry_count = 0;
  const uint8_t* names = nullptr;
};

// False when the bytes are no well-formed index: a wrong magic, entries or names past the
// end, a kind that is neither file nor directory.
bool read_cache_index(const uint8_t* bytes, size_t length, CacheIndex& index);

CacheIndexEntry cache_index_entry(const CacheIndex& index, size_t at);

// The entry of this relative name (name_length code units), by binary search; false when
// there is none.
bool find_cache_entry(const CacheIndex& index, const char16_t* name, size_t name_length,
                      CacheIndexEntry& entry);

}  // namespace payload
