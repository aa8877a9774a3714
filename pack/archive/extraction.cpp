#include "pack/archive/extraction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "pack/app/directory_tree.h"
#include "pack/archive/blob_reader.h"
#include "pack/archive/packed_exe.h"
#include "pack/pack_error.h"
#include "pack/utf.h"

namespace pack {
namespace {

FileWriteCalls& write_calls() {
  static FileWriteCalls calls = default_file_write_calls();
  return calls;
}

std::function<void(const std::string&)>& before_entry_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

struct PlannedEntry {
  std::string relative;
  uint64_t size;
};

std::string entry_shown(const RandomAccessInput& executable, const std::u16string& name) {
  return printable_name(executable.name()) + ": entry \"" +
         printable_name(utf16_to_utf8(name).value_or("?")) + "\"";
}

// Every entry's host path and size, every name checked, before anything is written.
std::vector<PlannedEntry> plan_entries(const RandomAccessInput& executable,
                                       const BlobLocation& blob) {
  std::vector<PlannedEntry> plan;
  std::set<std::string> files, directories;
  BlobReader reader(executable, blob.offset, blob.length);
  std::u16string name;
  uint64_t size;
  while (reader.next_entry(name, size)) {
    const auto relative = safe_host_path(name);
    const std::string shown = entry_shown(executable, name);
    if (!relative) throw PackError(shown + ": not a plain relative name; refusing to extract it");
    if (files.count(*relative)) throw PackError(shown + ": appears more than once");
    if (directories.count(*relative))
      throw PackError(shown + ": is a directory of an earlier entry too");
    for (size_t slash = relative->find('/'); slash != std::string::npos;
         slash = relative->find('/', slash + 1)) {
      const std::string directory = relative->substr(0, slash);
      if (files.count(directory))
        throw PackError(shown + ": its directory " + printable_name(directory) +
                        " is a file of an earlier entry");
      directories.insert(directory);
    }
    files.insert(*relative);
    plan.push_back({*relative, size});
  }
  return plan;
}

bool is_empty_directory(int fd) {
  DIR* listing = ::fdopendir(::dup(fd));
  if (listing == nullptr) return false;
  bool empty = true;
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  ::closedir(listing);
  return empty;
}

struct Destination {
  UniqueFd fd;
  bool created;
};

// The directory, new or empty, opened once: everything below it is reached from this
// descriptor, whatever happens to its path afterwards.
Destination open_destination(const std::string& directory) {
  struct stat info;
  if (::stat(directory.c_str(), &info) == 0) {
    UniqueFd fd(
        S_ISDIR(info.st_mode) ? ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (fd.get() < 0 || !is_empty_directory(fd.get()))
      throw file_error(directory, "exists and is not an empty directory");
    return {std::move(fd), false};
  }
  if (errno != ENOENT) throw file_error(directory, std::strerror(errno));
  const std::filesystem::path parent = std::filesystem::path(directory).parent_path();
  std::error_code error;
  if (!parent.empty()) std::filesystem::create_directories(parent, error);
  if (error) throw file_error(directory, error.message());
  if (::mkdir(directory.c_str(), 0755) != 0) throw file_error(directory, std::strerror(errno));
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // What was made a moment ago must still be ours and empty.
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid() ||
      !is_empty_directory(fd.get()))
    throw file_error(directory, "changed while extracting (it was replaced as it was created)");
  return {std::move(fd), true};
}

void check_free_space(int fd, const std::string& directory, const std::vector<PlannedEntry>& plan) {
  struct statvfs space;
  if (::fstatvfs(fd, &space) != 0) throw file_error(directory, std::strerror(errno));
  const uint64_t block = space.f_frsize ? space.f_frsize : space.f_bsize;
  const uint64_t available = uint64_t(space.f_bavail) * block;
  uint64_t needed = 0;
  for (const PlannedEntry& entry : plan) {
    // Every file takes whole blocks. A size too large to add up cannot fit anywhere.
    const uint64_t blocks = entry.size / block + (entry.size % block != 0);
    if (blocks > (UINT64_MAX - needed) / block) {
      needed = UINT64_MAX;
      break;
    }
    needed += blocks * block;
  }
  if (needed > available)
    throw file_error(directory, "the entries need " + std::to_string(needed) +
                                    " bytes, but its file system has " + std::to_string(available) +
                                    " bytes free; nothing was written");
}

// Writes the entries as planned, remembering what it made so that a failure can take it
// away again.
class Writer {
 public:
  Writer(UniqueFd root, const std::string& directory)
      : directory_(directory), tree_(std::move(root), directory, "extracting") {}

  void write_entry(const std::string& relative, BlobReader& reader, std::vector<uint8_t>& chunk) {
    make_directories_for(relative);
    const int parent = tree_.open_directory(parent_of(relative));
    const std::string shown = tree_.shown(relative);
    const int fd = ::openat(parent, leaf_of(relative).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) tree_.changed(shown, "something else created this file");
      throw file_error(shown, std::strerror(errno));
    }
    files_.push_back(relative);
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    while (size_t n = reader.read_content(chunk.data(), chunk.size())) {
      for (size_t done = 0; done < n;) {
        const ssize_t written = write_calls().write(fd, chunk.data() + done, n - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0)
          throw file_error(shown, std::string("cannot write: ") + std::strerror(errno));
        if (written == 0) throw file_error(shown, "cannot write: no byte was taken");
        done += size_t(written);
      }
    }
    if (write_calls().fsync(fd) != 0)
      throw file_error(shown, std::string("cannot write: ") + std::strerror(errno));
    closer.fd = -1;
    if (write_calls().close(fd) != 0)
      throw file_error(shown, std::string("cannot write: ") + std::strerror(errno));
  }

  // The directories' entries on disk too, before success is reported.
  void flush_directories(bool created) {
    for (const std::string& relative : directories_)
      sync_directory(tree_.open_directory(relative), relative);
    sync_directory(tree_.root(), "");
    if (created) {
      const std::filesystem::path parent = std::filesystem::path(directory_).parent_path();
      UniqueFd fd(
          ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.get() >= 0) sync_directory(fd.get(), "");
    }
  }

  // Takes away every file and directory it made, from the descriptors, newest first; passes
  // over what lies in a directory that is no longer the one it made.
  void remove_what_was_made() noexcept {
    const auto remove = [&](const std::string& relative, int flags) {
      try {
        ::unlinkat(tree_.open_directory(parent_of(relative)), leaf_of(relative).c_str(), flags);
      } catch (...) {
      }
    };
    for (auto file = files_.rbegin(); file != files_.rend(); ++file) remove(*file, 0);
    for (auto dir = directories_.rbegin(); dir != directories_.rend(); ++dir)
      remove(*dir, AT_REMOVEDIR);
  }

 private:
  void make_directories_for(const std::string& relative) {
    for (size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
      const std::string directory = relative.substr(0, slash);
      if (made_.count(directory)) continue;
      const int parent = tree_.open_directory(parent_of(directory));
      if (::mkdirat(parent, leaf_of(directory).c_str(), 0755) != 0) {
        if (errno == EEXIST) tree_.changed(tree_.shown(directory), "something else created it");
        throw file_error(tree_.shown(directory),
                         std::string("cannot create this directory: ") + std::strerror(errno));
      }
      made_.insert(directory);
      directories_.push_back(directory);
    }
  }

  void sync_directory(int fd, const std::string& relative) {
    if (::fsync(fd) != 0 && errno != EINVAL)
      throw file_error(tree_.shown(relative), std::string("cannot write: ") + std::strerror(errno));
  }

  std::string directory_;
  DirectoryTree tree_;
  std::set<std::string> made_;
  std::vector<std::string> directories_;  // in the order made
  std::vector<std::string> files_;
};

}  // namespace

FileWriteCalls default_file_write_calls() { return {::write, ::fsync, ::close}; }

void set_file_write_calls(const FileWriteCalls& calls) { write_calls() = calls; }

void set_before_entry_hook(std::function<void(const std::string&)> hook) {
  before_entry_hook() = std::move(hook);
}

uint64_t extract_entries(const RandomAccessInput& executable, const std::string& directory) {
  const BlobLocation blob = locate_blob(executable);
  const std::vector<PlannedEntry> plan = plan_entries(executable, blob);
  Destination destination = open_destination(directory);
  const int root = destination.fd.get();
  Writer writer(std::move(destination.fd), directory);
  try {
    check_free_space(root, directory, plan);
    BlobReader reader(executable, blob.offset, blob.length);
    std::vector<uint8_t> chunk(1 << 20);
    std::u16string name;
    uint64_t size;
    size_t index = 0;
    const auto changed = [&] {
      return file_error(executable.name(), "changed while extracting (its entries differ)");
    };
    while (reader.next_entry(name, size)) {
      const auto relative = safe_host_path(name);
      if (index >= plan.size() || !relative || *relative != plan[index].relative ||
          size != plan[index].size)
        throw changed();
      if (before_entry_hook()) before_entry_hook()(*relative);
      writer.write_entry(*relative, reader, chunk);
      ++index;
    }
    if (index != plan.size()) throw changed();
    writer.flush_directories(destination.created);
    return index;
  } catch (...) {
    writer.remove_what_was_made();
    if (destination.created) ::rmdir(directory.c_str());
    throw;
  }
}

}  // namespace pack
