#include "pack/archive/cache_index_writer.h"

#include <algorithm>

#include "format/cache_index.h"
#include "format/cache_record.h"
#include "pack/pack_error.h"

namespace pack {

CacheIndexSink::CacheIndexSink(ByteSink& next) : next_(next), sha256_(EVP_MD_CTX_new()) {
  if (sha256_ == nullptr || EVP_DigestInit_ex(sha256_, EVP_sha256(), nullptr) != 1)
    throw PackError("cannot hash the payload (OpenSSL's SHA-256 is not available)");
}

CacheIndexSink::~CacheIndexSink() { EVP_MD_CTX_free(sha256_); }

void CacheIndexSink::write(const uint8_t* data, size_t length) {
  next_.write(data, length);
  EVP_DigestUpdate(sha256_, data, length);
  size_t i = 0;
  while (i < length) {
    // Content goes to the hash in runs, not byte by byte.
    if (at_ == At::content && content_left_ > 0) {
      const size_t run = size_t(std::min<uint64_t>(content_left_, length - i));
      payload::content_hash_add(hash_, data + i, run);
      content_left_ -= run;
      i += run;
      if (content_left_ == 0) end_entry();
      continue;
    }
    take(data[i++]);
  }
}

void CacheIndexSink::take(uint8_t byte) {
  switch (at_) {
    case At::name:
      if (!have_low_byte_) {
        low_byte_ = byte;
        have_low_byte_ = true;
        return;
      }
      have_low_byte_ = false;
      if (char16_t unit = char16_t(low_byte_ | byte << 8); unit != 0) {
        name_ += unit;
      } else if (name_.empty()) {
        at_ = At::end;
      } else {
        at_ = At::size;
        size_have_ = 0;
      }
      return;
    case At::size:
      size_bytes_[size_have_++] = byte;
      if (size_have_ < 8) return;
      size_ = get_u64(size_bytes_);
      content_left_ = size_;
      payload::content_hash_begin(hash_);
      at_ = At::content;
      if (content_left_ == 0) end_entry();
      return;
    case At::content:  // only an entry of size 0 reaches here, and it has ended
    case At::end:
      return;
  }
}

void CacheIndexSink::end_entry() {
  // Every directory above the file is an entry of its own: the launcher lists them too.
  for (size_t at = name_.find(u'\\'); at != std::u16string::npos; at = name_.find(u'\\', at + 1))
    entries_.try_emplace(name_.substr(0, at), Entry{true, 0, 0});
  entries_[name_] = Entry{false, size_, payload::content_hash_end(hash_)};
  name_.clear();
  at_ = At::name;
}

std::string CacheIndexSink::key() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha256_, digest, &length);
  std::string key;
  for (size_t i = 0; i < payload::cache_key_length / 2; ++i) {
    key += "0123456789abcdef"[digest[i] >> 4];
    key += "0123456789abcdef"[digest[i] & 15];
  }
  return key;
}

std::vector<uint8_t> CacheIndexSink::index() const {
  using payload::cache_index_entry_size;
  using payload::cache_index_header_size;
  size_t names_units = 0;
  for (const auto& [name, entry] : entries_) names_units += name.size();
  std::vector<uint8_t> bytes(cache_index_header_size + entries_.size() * cache_index_entry_size +
                             2 * names_units);
  put_u32(&bytes[0], payload::cache_index_magic);
  put_u32(&bytes[4], uint32_t(entries_.size()));
  put_u32(&bytes[8], uint32_t(names_units));
  uint8_t* entry_at = &bytes[cache_index_header_size];
  uint8_t* names = entry_at + entries_.size() * cache_index_entry_size;
  uint32_t offset = 0;
  for (const auto& [name, entry] : entries_) {
    put_u32(entry_at, offset);
    put_u16(entry_at + 4, uint16_t(name.size()));
    entry_at[6] = uint8_t(entry.directory ? payload::CacheEntryKind::directory
                                          : payload::CacheEntryKind::file);
    put_u64(entry_at + 8, entry.size);
    put_u64(entry_at + 16, entry.hash);
    for (char16_t unit : name) put_u16(names + 2 * (offset++), unit);
    entry_at += cache_index_entry_size;
  }
  return bytes;
}

}  // namespace pack
