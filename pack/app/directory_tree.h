// The directories below one root, reached only through descriptors. Each component of a path
// is opened from its parent's descriptor with O_NOFOLLOW, so a symbolic link put in the place
// of a directory after it was looked at is never followed, and each directory must be the one
// (device, inode) it was when first opened. Only the root and the directory opened last stay
// open, so a deep tree needs no more descriptors than a flat one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>

namespace pack {

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
  auto operator<=>(const FileId&) const = default;
};

inline FileId file_id(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

class DirectoryTree {
 public:
  // `shown_root` names the root in messages; `activity` ("packing", "extracting") says what
  // was under way when something changed.
  DirectoryTree(UniqueFd root, std::string shown_root, std::string activity);

  int root() const { return root_.get(); }
  std::string shown(const std::string& relative) const;  // the root's name, '/', `relative`

  // The descriptor of the directory `relative` ('/' separated, "" for the root), valid until
  // the next call. The first open of a directory records its (device, inode); every later one
  // must find the same. A PackError names the first component that is no longer the directory
  // it was, or that cannot be opened.
  int open_directory(const std::string& relative);

  // The (device, inode) recorded for the directory `relative` by its first open.
  FileId id_of(const std::string& relative) const { return known_.at(relative); }
  bool knows(const std::string& relative) const { return known_.count(relative) != 0; }

  // The regular file `relative`, opened without following a link and without blocking (a FIFO
  // put in its place opens at once and is refused), which must still be `expected`. Messages
  // name `shown`.
  UniqueFd open_file(const std::string& relative, FileId expected, const std::string& shown);

  // Closes the directory opened last, so that the next open checks every component again.
  void forget_open_directory() {
    cached_.reset();
    cached_path_.clear();
  }

  [[noreturn]] void changed(const std::string& shown, const std::string& how) const;

 private:
  UniqueFd root_;
  std::string shown_root_;
  std::string activity_;
  std::map<std::string, FileId> known_;
  std::string cached_path_;  // the directory opened last, kept open
  UniqueFd cached_;
};

// The directory part of a '/' separated relative path ("" when it has none) and its last
// component.
std::string parent_of(const std::string& relative);
std::string leaf_of(const std::string& relative);

}  // namespace pack
