// --extract (extract_entries in packed_exe.h): the entries of a packed executable written
// below a directory that must be new or empty. The executable may be hostile and the directory may
// sit where others can write, so every name is checked and the space counted before anything is
// written, everything is created from descriptors (no link is followed below the directory, none
// planted later redirects a write), every write, flush and close is checked, and a failure removes
// what was written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "pack/archive/packed_exe.h"

namespace pack {

// For tests: the calls that write a file's bytes out, to make them fail at will.
struct FileWriteCalls {
  ssize_t (*write)(int fd, const void* data, size_t length);
  int (*fsync)(int fd);
  int (*close)(int fd);
};
FileWriteCalls default_file_write_calls();
void set_file_write_calls(const FileWriteCalls& calls);

// For tests: runs before each entry is written, with its host path below the directory.
void set_before_entry_hook(std::function<void(const std::string& relative)> hook);

}  // namespace pack
