/*
 * Implements the bounds-checked access behind the sinks and inputs. read_at checks the range once
 * and then calls the subclass's read_unchecked, which therefore relies on a range inside size().
 */
#include "pack/byte_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pack/pack_error.h"

namespace pack {

void MemorySink::write_at(uint64_t offset, const uint8_t* data, size_t length) {
  // Subtracting instead of adding keeps a huge offset or length from wrapping around: with 10
  // bytes held, offset 8 and length 3 compare 3 > 2 and throw.
  if (offset > bytes.size() || length > bytes.size() - offset)
    throw PackError("write past the end of the output");
  std::memcpy(bytes.data() + offset, data, length);
}

void RandomAccessInput::read_at(uint64_t offset, void* destination, size_t length) const {
  if (!contains(offset, length))
    throw file_error(name(), "truncated or malformed (a read runs past its end)");
  read_unchecked(offset, destination, length);
}

std::vector<uint8_t> RandomAccessInput::read_vector(uint64_t offset, size_t length) const {
  std::vector<uint8_t> bytes(length);
  read_at(offset, bytes.data(), length);
  return bytes;
}

void MemoryInput::read_unchecked(uint64_t offset, void* destination, size_t length) const {
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (length != 0) std::memcpy(destination, bytes_.data() + offset, length);
}

FileInput::FileInput(const std::string& path, const std::string& shown_name)
    : FileInput(::open(path.c_str(), O_RDONLY | O_CLOEXEC),
                shown_name.empty() ? path : shown_name) {}

FileInput::FileInput(int fd, const std::string& shown_name) : name_(shown_name), fd_(fd) {
  // A failed open arrives here as -1 with errno still telling why.
  if (fd_ < 0) throw file_error(name_, std::strerror(errno));
  struct stat info;
  if (::fstat(fd_, &info) != 0) {
    // Saved first because close may change errno. The descriptor is closed by hand, as the
    // destructor does not run when this constructor throws.
    int error = errno;
    ::close(fd_);
    throw file_error(name_, std::strerror(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd_);
    throw file_error(name_, "not a regular file");
  }
  size_ = uint64_t(info.st_size);
}

FileInput::~FileInput() {
  if (fd_ >= 0) ::close(fd_);
}

// pread may return fewer bytes than asked for, so the loop advances until the range is complete.
// It leaves the file position alone.
void FileInput::read_unchecked(uint64_t offset, void* destination, size_t length) const {
  auto* out = static_cast<uint8_t*>(destination);
  while (length > 0) {
    ssize_t n = ::pread(fd_, out, length, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw file_error(name_, std::strerror(errno));
    // The range was checked against the size taken at opening, so an end of file here means the
    // file has changed since.
    if (n == 0) throw file_error(name_, "file shrank while being read");
    out += n;
    offset += uint64_t(n);
    length -= size_t(n);
  }
}

std::vector<uint8_t> read_whole_file(const std::string& path, uint64_t size_limit) {
  FileInput input(path);
  // Checked before read_vector allocates the buffer; a file of exactly the limit is accepted.
  if (input.size() > size_limit)
    throw file_error(path, "too large (" + std::to_string(input.size()) + " bytes)");
  return input.read_vector(0, size_t(input.size()));
}

}  // namespace pack
