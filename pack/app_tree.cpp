#include "pack/app_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "format/payload.h"
#include "pack/pack_error.h"
#include "pack/utf.h"

namespace pack {
namespace {

struct DirectoryId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirectoryId&) const = default;
};

struct Walk {
  std::string root;  // the real path of the application directory
  std::string shown_root;
  std::vector<AppFile> files;
  std::vector<DirectoryId> open_directories;  // the chain being walked, to see loops

  std::string shown(const std::string& relative) const { return shown_root + "/" + relative; }

  std::string real_path_inside(const std::string& path, const std::string& relative) const {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
      const int error = errno;
      throw file_error(shown(relative),
                       error == ELOOP    ? "symbolic link loop"
                       : error == ENOENT ? "dangling symbolic link"
                                         : std::string("symbolic link: ") + std::strerror(error));
    }
    const std::string real = resolved;
    if (real != root && !(real.starts_with(root) && real[root.size()] == '/'))
      throw file_error(shown(relative),
                       "symbolic link to " + real + ", outside the application directory");
    return real;
  }

  void add_file(const std::string& source, const std::string& relative, const struct stat& info) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw file_error(shown(relative), std::strerror(errno));
    ::close(fd);
    files.push_back({relative, source, uint64_t(info.st_size)});
  }

  void walk_directory(const std::string& path, const std::string& prefix, const struct stat& info) {
    const DirectoryId id{info.st_dev, info.st_ino};
    if (std::find(open_directories.begin(), open_directories.end(), id) != open_directories.end())
      throw file_error(shown(prefix.substr(0, prefix.size() - 1)),
                       "symbolic link loop (it leads to a directory that contains it)");
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr)
      throw file_error(prefix.empty() ? shown_root : shown(prefix.substr(0, prefix.size() - 1)),
                       std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(directory);
    open_directories.push_back(id);
    for (const std::string& name : names) walk_entry(path + "/" + name, prefix + name);
    open_directories.pop_back();
  }

  void walk_entry(const std::string& path, const std::string& relative) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) throw file_error(shown(relative), std::strerror(errno));
    std::string source = path;
    if (S_ISLNK(info.st_mode)) {
      source = real_path_inside(path, relative);
      if (::stat(source.c_str(), &info) != 0)
        throw file_error(shown(relative), std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) {
      // Every name below a directory is longer than its own. One that is already too long
      // for the launcher is refused here, which also bounds how deep the walk recurses.
      const auto wide = utf8_to_utf16(relative);
      const size_t units = wide ? wide->size() : relative.size();
      if (units >= payload::entry_name_capacity)
        throw file_error(shown(relative),
                         "is " + std::to_string(units) +
                             " UTF-16 units long, so no name below it can be unpacked; the "
                             "launcher takes names of at most " +
                             std::to_string(payload::entry_name_capacity - 1));
      walk_directory(source, relative + "/", info);
    } else if (S_ISREG(info.st_mode)) {
      add_file(source, relative, info);
    } else {
      throw file_error(shown(relative), "neither a regular file nor a directory");
    }
  }
};

}  // namespace

std::vector<AppFile> collect_app_files(const std::string& app_dir) {
  Walk walk;
  walk.shown_root = app_dir;
  while (walk.shown_root.size() > 1 && walk.shown_root.back() == '/') walk.shown_root.pop_back();
  char resolved[PATH_MAX];
  if (::realpath(app_dir.c_str(), resolved) == nullptr)
    throw file_error(app_dir, std::strerror(errno));
  walk.root = resolved;
  struct stat info;
  if (::stat(walk.root.c_str(), &info) != 0) throw file_error(app_dir, std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) throw file_error(app_dir, "not a directory");
  walk.walk_directory(walk.root, "", info);
  std::sort(walk.files.begin(), walk.files.end(),
            [](const AppFile& a, const AppFile& b) { return a.relative < b.relative; });
  return std::move(walk.files);
}

std::string normalize_relative(const std::string& path) {
  if (path.empty() || path.front() == '/') return {};
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (part == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
  return joined;
}

}  // namespace pack
