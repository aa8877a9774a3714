#include "pack/archive/archive_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pack/pack_error.h"
#include "pack/utf.h"

namespace pack {

std::optional<std::u16string> archive_name_from_path(std::string_view relative_path) {
  auto name = utf8_to_utf16(relative_path);
  if (!name) return std::nullopt;
  for (char16_t& unit : *name)
    if (unit == u'/') unit = u'\\';
  return name;
}

void ArchiveWriter::begin_entry(std::u16string_view name, uint64_t size) {
  check_entry_complete();
  if (name.empty() || name.find(u'\0') != std::u16string_view::npos)
    throw PackError("archive: an entry name must be non-empty and free of 0 code units");
  std::vector<uint8_t> header(archive_entry_bytes(name.size(), 0));
  for (size_t i = 0; i < name.size(); ++i) put_u16(&header[2 * i], name[i]);
  put_u64(&header[2 * (name.size() + 1)], size);  // the 0 code unit is already there
  out_.write(header.data(), header.size());
  content_left_ = size;
}

void ArchiveWriter::write_content(const uint8_t* data, size_t length) {
  if (length > content_left_) throw PackError("archive: more content than the entry's size");
  out_.write(data, length);
  content_left_ -= length;
}

void ArchiveWriter::add_file(std::u16string_view name, const std::string& path, uint64_t size,
                             const std::function<void(size_t)>& on_chunk) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw file_error(path, std::strerror(errno));
  add_file(name, std::move(fd), path, size, on_chunk);
}

void ArchiveWriter::add_file(std::u16string_view name, UniqueFd file, const std::string& path,
                             uint64_t size, const std::function<void(size_t)>& on_chunk) {
  const int fd = file.get();
  struct stat info;
  if (::fstat(fd, &info) != 0) throw file_error(path, std::strerror(errno));
  if (!S_ISREG(info.st_mode) || uint64_t(info.st_size) != size)
    throw file_error(path, "changed while packing");

  begin_entry(name, size);
  // One buffer for all files: thousands of small files must not each pay for a fresh one.
  if (chunk_.empty()) chunk_.resize(1 << 20);
  uint64_t left = size;
  while (true) {
    ssize_t n = ::read(fd, chunk_.data(), chunk_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw file_error(path, std::strerror(errno));
    if (n == 0) break;
    if (uint64_t(n) > left) throw file_error(path, "changed while packing (it grew)");
    write_content(chunk_.data(), size_t(n));
    left -= uint64_t(n);
    if (on_chunk) on_chunk(size_t(n));
  }
  if (left != 0) throw file_error(path, "changed while packing (it shrank)");
}

void ArchiveWriter::finish() {
  if (finished_) return;
  check_entry_complete();
  const uint8_t end_marker[2] = {0, 0};
  out_.write(end_marker, 2);
  finished_ = true;
}

void ArchiveWriter::check_entry_complete() const {
  if (finished_) throw PackError("archive: already finished");
  if (content_left_ != 0) throw PackError("archive: an entry's content is incomplete");
}

}  // namespace pack
