// The regular files of an application directory, as the packing tool sees them: found
// recursively, symbolic links followed as long as they stay inside the directory, in a
// fixed order that does not depend on the file system. The walk works from descriptors, and
// every file is read later from the same descriptors, so what is packed is exactly what the
// walk checked, whatever is renamed or swapped in the meantime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/app/directory_tree.h"

namespace pack {

struct AppFile {
  std::string relative;  // the name below the directory, UTF-8 bytes, '/' separated
  std::string source;    // the file's real path below the directory, symbolic links resolved
  FileId id;             // what the walk found there
  uint64_t size;
};

class AppTree {
 public:
  AppTree(DirectoryTree tree, std::vector<AppFile> app_files)
      : files(std::move(app_files)), tree_(std::move(tree)) {}

  // The file the walk found, opened for reading; a PackError by name when it is no longer
  // that very file (replaced, or reached through a link or a directory swapped in since).
  UniqueFd open(const AppFile& file) { return tree_.open_file(file.source, file.id, shown(file)); }
  std::string shown(const AppFile& file) const { return tree_.shown(file.relative); }

  std::vector<AppFile> files;

 private:
  DirectoryTree tree_;
};

// Every regular file below `app_dir`, sorted by `relative` (byte order). Directories
// carry no entries, so empty ones vanish. A PackError names the offending path for: a
// symbolic link that leads out of the directory, dangles or forms a loop; a directory reached
// a second time (by a link or a mount); anything that is neither file nor directory; a
// directory or file that cannot be read.
AppTree collect_app_files(const std::string& app_dir);

// "a/./b/../c" -> "a/c"; empty when the path is absolute or climbs above its start.
std::string normalize_relative(const std::string& path);

}  // namespace pack
