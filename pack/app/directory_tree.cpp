#include "pack/app/directory_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pack/pack_error.h"

namespace pack {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string parent_of(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string leaf_of(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

DirectoryTree::DirectoryTree(UniqueFd root, std::string shown_root, std::string activity)
    : root_(std::move(root)), shown_root_(std::move(shown_root)), activity_(std::move(activity)) {
  struct stat info;
  if (::fstat(root_.get(), &info) != 0) throw file_error(shown_root_, std::strerror(errno));
  known_[""] = file_id(info);
}

std::string DirectoryTree::shown(const std::string& relative) const {
  return relative.empty() ? shown_root_ : shown_root_ + "/" + relative;
}

void DirectoryTree::changed(const std::string& shown, const std::string& how) const {
  throw file_error(shown, "changed while " + activity_ + " (" + how + ")");
}

int DirectoryTree::open_directory(const std::string& relative) {
  if (relative.empty()) return root_.get();
  if (relative == cached_path_ && cached_.get() >= 0) return cached_.get();

  // From the directory opened last when the wanted one lies below it, else from the root.
  const bool below_cached =
      !cached_path_.empty() && cached_.get() >= 0 && relative.starts_with(cached_path_ + "/");
  UniqueFd current;  // empty while `at` is still the root or the cached directory
  int at = below_cached ? cached_.get() : root_.get();
  size_t start = below_cached ? cached_path_.size() + 1 : 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    const std::string prefix = relative.substr(0, slash);
    const std::string component = relative.substr(start, slash - start);
    const int fd = ::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      struct stat now;
      const bool is_link =
          ::fstatat(at, component.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode);
      if (error == ELOOP || (error == ENOTDIR && is_link))
        changed(shown(prefix), "a directory was replaced by a symbolic link");
      if (error == ENOTDIR) changed(shown(prefix), "a directory was replaced by something else");
      if (error == ENOENT && knows(prefix)) changed(shown(prefix), "a directory was removed");
      throw file_error(shown(prefix), std::strerror(error));
    }
    current.reset(fd);
    at = fd;
    struct stat info;
    if (::fstat(fd, &info) != 0) throw file_error(shown(prefix), std::strerror(errno));
    const auto [known, first_open] = known_.emplace(prefix, file_id(info));
    if (!first_open && known->second != file_id(info))
      changed(shown(prefix), "a directory was replaced by another one");
    start = slash + 1;
  }
  cached_ = std::move(current);
  cached_path_ = relative;
  return cached_.get();
}

UniqueFd DirectoryTree::open_file(const std::string& relative, FileId expected,
                                  const std::string& shown) {
  const int directory = open_directory(parent_of(relative));
  UniqueFd fd(::openat(directory, leaf_of(relative).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ELOOP) changed(shown, "the file was replaced by a symbolic link");
    if (error == ENOENT) changed(shown, "the file was removed");
    throw file_error(shown, std::strerror(error));
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) throw file_error(shown, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) changed(shown, "the file was replaced by something that is not one");
  if (file_id(info) != expected) changed(shown, "the file was replaced by another one");
  return fd;
}

}  // namespace pack
