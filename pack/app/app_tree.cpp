#include "pack/app/app_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "format/payload.h"
#include "pack/app/app_tree_internal.h"
#include "pack/pack_error.h"
#include "pack/utf.h"

namespace pack {
namespace {

std::function<void()>& after_walk_hook() {
  static std::function<void()> hook;
  return hook;
}

struct Walk {
  std::string root;  // the real path of the application directory
  DirectoryTree& tree;
  std::vector<AppFile> files;
  std::vector<FileId> open_directories;  // the chain being walked, to see loops
  // Every directory walked, for the whole run, with the name it was first reached by: links
  // or mounts that reach one directory by many paths would otherwise multiply the tree.
  std::map<FileId, std::string> walked;
  // Symbolic links, (real path, name), followed once every real directory has been walked,
  // so that of two names for one directory the link's is the one refused.
  std::vector<std::pair<std::string, std::string>> links;

  std::string shown(const std::string& relative) const { return tree.shown(relative); }

  // The real path below the root that the link `relative` leads to.
  std::string link_target_inside(const std::string& real_relative,
                                 const std::string& relative) const {
    const std::string path = root + "/" + real_relative;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
      const int error = errno;
      throw file_error(shown(relative),
                       error == ELOOP    ? "symbolic link loop"
                       : error == ENOENT ? "dangling symbolic link"
                                         : std::string("symbolic link: ") + std::strerror(error));
    }
    const std::string real = resolved;
    if (real == root) return "";
    if (!(real.starts_with(root) && real[root.size()] == '/'))
      throw file_error(shown(relative), "symbolic link to " + printable_name(real) +
                                            ", outside the application directory");
    return real.substr(root.size() + 1);
  }

  void add_file(int directory, const std::string& name, const std::string& real_relative,
                const std::string& relative) {
    UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) throw file_error(shown(relative), std::strerror(errno));
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) throw file_error(shown(relative), std::strerror(errno));
    if (!S_ISREG(info.st_mode)) tree.changed(shown(relative), "it is no longer a regular file");
    files.push_back({relative, real_relative, file_id(info), uint64_t(info.st_size)});
  }

  // `real_relative` is the directory's real path below the root, `relative` the name it is
  // reached by ("" for the root itself).
  void walk_directory(const std::string& real_relative, const std::string& relative) {
    const int directory = tree.open_directory(real_relative);
    const FileId id = tree.id_of(real_relative);
    if (std::find(open_directories.begin(), open_directories.end(), id) != open_directories.end())
      throw file_error(shown(relative),
                       "symbolic link loop (it leads to a directory that contains it)");
    if (const auto [first, added] = walked.emplace(id, relative); !added) {
      if (first->second.empty() || relative.starts_with(first->second + "/"))
        throw file_error(shown(relative),
                         "symbolic link loop (it leads to a directory that contains it)");
      throw file_error(shown(relative),
                       "is the directory " + printable_name(shown(first->second)) +
                           " again, reached a second time through a symbolic link or a mount; "
                           "pack it under one name only");
    }

    // Everything this directory holds is read before the walk goes below it, since the
    // descriptor lasts only until the tree opens another directory.
    struct Entry {
      std::string name;
      struct stat info;
    };
    std::vector<Entry> entries;
    {
      DIR* listing = ::fdopendir(::dup(directory));
      if (listing == nullptr) throw file_error(shown(relative), std::strerror(errno));
      ::rewinddir(listing);
      while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") entries.push_back({name, {}});
      }
      ::closedir(listing);
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    const std::string prefix = relative.empty() ? "" : relative + "/";
    const std::string real_prefix = real_relative.empty() ? "" : real_relative + "/";
    std::vector<std::pair<std::string, std::string>> below;  // (real path, name) of directories
    for (Entry& entry : entries) {
      const std::string child = prefix + entry.name;
      if (::fstatat(directory, entry.name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0)
        throw file_error(shown(child), std::strerror(errno));
      if (S_ISLNK(entry.info.st_mode)) {
        links.emplace_back(real_prefix + entry.name, child);
      } else if (S_ISDIR(entry.info.st_mode)) {
        below.emplace_back(real_prefix + entry.name, child);
      } else if (S_ISREG(entry.info.st_mode)) {
        add_file(directory, entry.name, real_prefix + entry.name, child);
      } else {
        throw file_error(shown(child), "neither a regular file nor a directory");
      }
    }
    open_directories.push_back(id);
    for (const auto& [real_child, child] : below) enter_directory(real_child, child);
    open_directories.pop_back();
  }

  void walk_everything() {
    walk_directory("", "");
    // A link may lead to a directory that holds more links: they join the end of the list.
    for (size_t i = 0; i < links.size(); ++i) {
      const auto [real_link, relative] = links[i];
      walk_link(real_link, relative);
    }
  }

  void walk_link(const std::string& real_link, const std::string& relative) {
    const std::string target = link_target_inside(real_link, relative);
    struct stat info;
    if (target.empty()) {
      enter_directory(target, relative);
      return;
    }
    const int directory = tree.open_directory(parent_of(target));
    if (::fstatat(directory, leaf_of(target).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      throw file_error(shown(relative), std::strerror(errno));
    if (S_ISDIR(info.st_mode)) {
      enter_directory(target, relative);
    } else if (S_ISREG(info.st_mode)) {
      add_file(directory, leaf_of(target), target, relative);
    } else {
      throw file_error(shown(relative), "neither a regular file nor a directory");
    }
  }

  void enter_directory(const std::string& real_relative, const std::string& relative) {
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
    walk_directory(real_relative, relative);
  }
};

}  // namespace

void set_after_walk_hook(std::function<void()> hook) { after_walk_hook() = std::move(hook); }

AppTree collect_app_files(const std::string& app_dir) {
  std::string shown_root = app_dir;
  while (shown_root.size() > 1 && shown_root.back() == '/') shown_root.pop_back();
  char resolved[PATH_MAX];
  if (::realpath(app_dir.c_str(), resolved) == nullptr)
    throw file_error(app_dir, std::strerror(errno));
  UniqueFd root(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0)
    throw file_error(app_dir, errno == ENOTDIR ? "not a directory" : std::strerror(errno));
  DirectoryTree tree(std::move(root), shown_root, "packing");
  Walk walk{resolved, tree, {}, {}, {}, {}};
  walk.walk_everything();
  std::sort(walk.files.begin(), walk.files.end(),
            [](const AppFile& a, const AppFile& b) { return a.relative < b.relative; });
  // Reading starts from the root again: whatever was renamed since the walk is noticed.
  tree.forget_open_directory();
  if (after_walk_hook()) after_walk_hook()();
  return AppTree(std::move(tree), std::move(walk.files));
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
