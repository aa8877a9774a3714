// The regular files of an application directory, as the packing tool sees them: found
// recursively, symbolic links followed as long as they stay inside the directory, in a
// fixed order that does not depend on the file system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pack {

struct AppFile {
  std::string relative;  // host path below the directory, UTF-8 bytes, '/' separated
  std::string source;    // the file to read, symbolic links resolved
  uint64_t size;
};

// Every regular file below `app_dir`, sorted by `relative` (byte order). Directories
// carry no entries, so empty ones vanish. A PackError names the offending path for: a
// symbolic link that leads out of the directory, dangles or forms a loop; anything that
// is neither file nor directory; a directory or file that cannot be read.
std::vector<AppFile> collect_app_files(const std::string& app_dir);

// "a/./b/../c" -> "a/c"; empty when the path is absolute or climbs above its start.
std::string normalize_relative(const std::string& path);

}  // namespace pack
