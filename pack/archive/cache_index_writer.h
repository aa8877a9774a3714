// The cache's view of a payload, gathered while the archive stream is written: a sink that
// passes every byte on and reads the stream as it goes, for the payload's key (128 bits of
// the stream's SHA-256, which names the version's directory) and the index of every file and
// directory with its size and content hash (format/cache_index.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "format/content_hash.h"
#include "pack/byte_io.h"

namespace pack {

class CacheIndexSink : public ByteSink {
 public:
  explicit CacheIndexSink(ByteSink& next);
  ~CacheIndexSink() override;
  CacheIndexSink(const CacheIndexSink&) = delete;
  CacheIndexSink& operator=(const CacheIndexSink&) = delete;

  using ByteSink::write;
  void write(const uint8_t* data, size_t length) override;

  // Once the end marker has passed: the key as 32 lower-case hex digits, and the index's
  // bytes.
  std::string key();
  std::vector<uint8_t> index() const;

 private:
  struct Entry {
    bool directory;
    uint64_t size;
    uint64_t hash;
  };
  void take(uint8_t byte);
  void end_entry();

  ByteSink& next_;
  EVP_MD_CTX* sha256_;
  // Where the stream is: a name's units, its size's bytes, its content, or past the end.
  enum class At { name, size, content, end } at_ = At::name;
  uint8_t low_byte_ = 0;
  bool have_low_byte_ = false;
  std::u16string name_;
  uint8_t size_bytes_[8] = {};
  int size_have_ = 0;
  uint64_t content_left_ = 0;
  uint64_t size_ = 0;
  payload::ContentHash hash_;
  std::map<std::u16string, Entry> entries_;  // sorted by code unit, as the launcher searches
};

}  // namespace pack
