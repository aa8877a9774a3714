// The cache record: a fixed-size record in the launcher stub's read-only data that says
// whether starts run from a cache of the unpacked application, and which version they run.
//
// The stub is built with the record empty (flags 0: no cache). With --cache the packing tool
// finds it by its signature in the stub's .rdata, like the payload locator, and writes the
// flags, the cache's base spec, the application's name, the payload's key and where the
// index of the payload (format/cache_index.h) lies in the image; without it the record, and
// so the output, stays as the stub has it. Both sides include this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace payload {

constexpr char cache_record_signature[16] = {'V', 'O', 'R', 'L', 'E', 'X', '-', 'C',
                                             'A', 'C', 'H', 'E', '-', 'R', 'E', 'C'};

// The flags word: the cache is on; every start also hashes every cached file's content.
constexpr uint32_t cache_flag_on = 0x1;
constexpr uint32_t cache_flag_verify = 0x2;

// Code units, the terminator included.
constexpr size_t cache_base_capacity = 256;
constexpr size_t cache_name_capacity = 128;
// The key: 128 bits of the payload's SHA-256 as 32 lower-case hex digits.
constexpr size_t cache_key_length = 32;
constexpr size_t cache_key_capacity = 40;

struct CacheRecord {
  char signature[16];
  uint32_t flags;         // 0 in a stub that was never packed with the cache
  uint32_t index_rva;     // relative to the image base
  uint32_t index_length;  // in bytes
  uint32_t reserved;
  char16_t base[cache_base_capacity];  // UTF-16LE, NUL-terminated, zero-filled behind the text
  char16_t name[cache_name_capacity];
  char16_t key[cache_key_capacity];
};
static_assert(sizeof(CacheRecord) ==
                  32 + 2 * (cache_base_capacity + cache_name_capacity + cache_key_capacity),
              "the packing tool writes this record by offset");

// The record as the stub is built: the signature, and no cache.
constexpr CacheRecord empty_cache_record() {
  CacheRecord record = {};
  for (int i = 0; i < 16; ++i) record.signature[i] = cache_record_signature[i];
  return record;
}

}  // namespace payload
