#include "format/cache_index.h"

namespace payload {

namespace {

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

uint16_t unit_at(const uint8_t* name, size_t at) {
  return static_cast<uint16_t>(name[2 * at] | name[2 * at + 1] << 8);
}

// <0, 0, >0 as the entry's name sorts before, equal to or after the name looked for.
int compare_name(const CacheIndexEntry& entry, const char16_t* name, size_t name_length) {
  const size_t common = entry.name_length < name_length ? entry.name_length : name_length;
  for (size_t i = 0; i < common; ++i) {
    const uint16_t a = unit_at(entry.name, i);
    const uint16_t b = static_cast<uint16_t>(name[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (entry.name_length == name_length) return 0;
  return entry.name_length < name_length ? -1 : 1;
}

}  // namespace

bool read_cache_index(const uint8_t* bytes, size_t length, CacheIndex& index) {
  if (bytes == nullptr || length < cache_index_header_size) return false;
  if (get_u32(bytes) != cache_index_magic) return false;
  const uint64_t count = get_u32(bytes + 4);
  const uint64_t names_units = get_u32(bytes + 8);
  const uint64_t entries_end = cache_index_header_size + count * cache_index_entry_size;
  if (entries_end + 2 * names_units != length) return false;
  index.bytes = bytes;
  index.entry_count = static_cast<size_t>(count);
  index.names = bytes + entries_end;
  for (size_t i = 0; i < index.entry_count; ++i) {
    const uint8_t* entry = bytes + cache_index_header_size + i * cache_index_entry_size;
    const uint64_t offset = get_u32(entry);
    const uint64_t units = uint64_t(entry[4] | entry[5] << 8);
    if (units == 0 || offset + units > names_units) return false;
    if (entry[6] != uint8_t(CacheEntryKind::file) && entry[6] != uint8_t(CacheEntryKind::directory))
      return false;
  }
  return true;
}

CacheIndexEntry cache_index_entry(const CacheIndex& index, size_t at) {
  const uint8_t* entry = index.bytes + cache_index_header_size + at * cache_index_entry_size;
  CacheIndexEntry out;
  out.name = index.names + 2 * size_t(get_u32(entry));
  out.name_length = size_t(entry[4] | entry[5] << 8);
  out.kind = static_cast<CacheEntryKind>(entry[6]);
  out.size = get_u64(entry + 8);
  out.hash = get_u64(entry + 16);
  return out;
}

bool find_cache_entry(const CacheIndex& index, const char16_t* name, size_t name_length,
                      CacheIndexEntry& entry) {
  size_t low = 0;
  size_t high = index.entry_count;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    CacheIndexEntry candidate = cache_index_entry(index, middle);
    const int order = compare_name(candidate, name, name_length);
    if (order == 0) {
      entry = candidate;
      return true;
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

}  // namespace payload
