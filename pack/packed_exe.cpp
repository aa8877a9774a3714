#include "pack/packed_exe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <vector>

#include "format/locator.h"
#include "pack/blob_reader.h"
#include "pack/pack_error.h"
#include "pack/pe_image.h"
#include "pack/pe_stub.h"
#include "pack/utf.h"

namespace pack {

BlobLocation locate_blob(const RandomAccessInput& executable) {
  const pe::Headers headers = pe::read_headers(executable);
  const uint64_t locator_offset = find_locator(executable, headers);
  uint8_t locator[sizeof(payload::Locator)];
  executable.read_at(locator_offset, locator, sizeof locator);
  const uint32_t rva = get_u32(locator + offsetof(payload::Locator, blob_rva));
  const uint32_t length = get_u32(locator + offsetof(payload::Locator, blob_length));
  if (rva == 0 && length == 0)
    throw file_error(executable.name(), "holds no payload (a launcher stub never packed)");
  const auto offset = headers.file_offset_of(rva, length);
  if (!offset) throw file_error(executable.name(), "its payload locator points outside the file");
  return {*offset, length};
}

void list_entries(const RandomAccessInput& executable,
                  const std::function<void(const std::string& name, uint64_t size)>& on_entry) {
  const BlobLocation blob = locate_blob(executable);
  BlobReader reader(executable, blob.offset, blob.length);
  std::u16string name;
  uint64_t size;
  while (reader.next_entry(name, size)) {
    auto text = utf16_to_utf8(name);
    on_entry(text ? *text : "(a name that is not valid UTF-16)", size);
  }
}

std::optional<std::string> safe_host_path(std::u16string_view name) {
  auto text = utf16_to_utf8(name);
  if (!text || text->empty()) return std::nullopt;
  for (char& c : *text) {
    if (c == '\\') c = '/';
    if (c == ':') return std::nullopt;
  }
  size_t start = 0;
  while (true) {
    const size_t slash = text->find('/', start);
    const std::string_view part = std::string_view(*text).substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string::npos) return text;
    start = slash + 1;
  }
}

namespace {

void make_directories_for(const std::string& root, const std::string& relative,
                          const std::string& shown) {
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    const std::string directory = root + "/" + relative.substr(0, slash);
    if (::mkdir(directory.c_str(), 0755) == 0) continue;
    struct stat info;
    if (errno != EEXIST || ::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      throw file_error(shown, "cannot create its directory " + relative.substr(0, slash));
  }
}

}  // namespace

uint64_t extract_entries(const RandomAccessInput& executable, const std::string& directory) {
  const BlobLocation blob = locate_blob(executable);
  std::error_code error;
  if (std::filesystem::exists(directory, error)) {
    if (!std::filesystem::is_directory(directory, error) ||
        !std::filesystem::is_empty(directory, error))
      throw file_error(directory, "exists and is not an empty directory");
  } else if (std::filesystem::create_directories(directory, error); error) {
    throw file_error(directory, error.message());
  }

  BlobReader reader(executable, blob.offset, blob.length);
  std::u16string name;
  uint64_t size;
  uint64_t count = 0;
  std::vector<uint8_t> chunk(1 << 20);
  while (reader.next_entry(name, size)) {
    const auto relative = safe_host_path(name);
    const std::string shown = printable_name(executable.name()) + ": entry \"" +
                              printable_name(utf16_to_utf8(name).value_or("?")) + "\"";
    if (!relative) throw PackError(shown + ": not a plain relative name; refusing to extract it");
    make_directories_for(directory, *relative, shown);
    const std::string path = directory + "/" + *relative;
    // O_EXCL|O_NOFOLLOW: the directory started empty, so any existing file here came from
    // an earlier entry of the same name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
      throw PackError(shown + ": " +
                      (errno == EEXIST ? "appears more than once" : std::strerror(errno)));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    while (size_t n = reader.read_content(chunk.data(), chunk.size())) {
      for (size_t done = 0; done < n;) {
        const ssize_t written = ::write(fd, chunk.data() + done, n - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw file_error(path, std::strerror(errno));
        done += size_t(written);
      }
    }
    ++count;
  }
  return count;
}

}  // namespace pack
