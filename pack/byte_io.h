// Byte-level plumbing shared by the writers and readers: little-endian fields, an output
// sink that data streams into, and bounds-checked random access to an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace pack {

inline uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get_u32(const uint8_t* p) { return get_u16(p) | uint32_t(get_u16(p + 2)) << 16; }
inline uint64_t get_u64(const uint8_t* p) { return get_u32(p) | uint64_t(get_u32(p + 4)) << 32; }

inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  put_u16(p, uint16_t(v));
  put_u16(p + 2, uint16_t(v >> 16));
}
inline void put_u64(uint8_t* p, uint64_t v) {
  put_u32(p, uint32_t(v));
  put_u32(p + 4, uint32_t(v >> 32));
}

// Where a stream of bytes goes: the compressor, a file, memory in tests.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const uint8_t* data, size_t length) = 0;
  void write(std::span<const uint8_t> bytes) { write(bytes.data(), bytes.size()); }
};

// A sink that can also overwrite what it already holds, for headers that are known only
// once everything after them has been written.
class SeekableSink : public ByteSink {
 public:
  virtual void write_at(uint64_t offset, const uint8_t* data, size_t length) = 0;
};

class MemorySink : public SeekableSink {
 public:
  using ByteSink::write;
  // Grown and copied rather than inserted: GCC 12 takes an insert of a small fixed array
  // (the blob's magic) into an empty vector for a write into no room (-Wstringop-overflow).
  void write(const uint8_t* data, size_t length) override {
    if (length == 0) return;
    const size_t at = bytes.size();
    bytes.resize(at + length);
    std::memcpy(bytes.data() + at, data, length);
  }
  void write_at(uint64_t offset, const uint8_t* data, size_t length) override;
  std::vector<uint8_t> bytes;
};

// Random access to an input whose every read is checked against its size; a read that
// would run past the end is a PackError naming the input, never a silent short read.
class RandomAccessInput {
 public:
  virtual ~RandomAccessInput() = default;
  virtual uint64_t size() const = 0;
  virtual const std::string& name() const = 0;
  void read_at(uint64_t offset, void* destination, size_t length) const;
  std::vector<uint8_t> read_vector(uint64_t offset, size_t length) const;
  bool contains(uint64_t offset, uint64_t length) const {
    return offset <= size() && length <= size() - offset;
  }

 protected:
  virtual void read_unchecked(uint64_t offset, void* destination, size_t length) const = 0;
};

class MemoryInput : public RandomAccessInput {
 public:
  MemoryInput(std::span<const uint8_t> bytes, std::string name)
      : bytes_(bytes), name_(std::move(name)) {}
  uint64_t size() const override { return bytes_.size(); }
  const std::string& name() const override { return name_; }

 private:
  void read_unchecked(uint64_t offset, void* destination, size_t length) const override;
  std::span<const uint8_t> bytes_;
  std::string name_;
};

// A file opened for reading; closes itself.
class FileInput : public RandomAccessInput {
 public:
  // `shown_name` names the file in messages; the path itself by default.
  explicit FileInput(const std::string& path,
                     const std::string& shown_name = {});  // PackError when it cannot be opened
  FileInput(int fd, const std::string& shown_name);        // takes over an open descriptor
  ~FileInput() override;
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  uint64_t size() const override { return size_; }
  const std::string& name() const override { return name_; }

 private:
  void read_unchecked(uint64_t offset, void* destination, size_t length) const override;
  std::string name_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The whole of a file, for small inputs such as the stub.
std::vector<uint8_t> read_whole_file(const std::string& path, uint64_t size_limit);

}  // namespace pack
