// What the child role checks before it loads the program DLL: that the unpack directory and
// the DLL are the ones the user's own launcher made, not a place the environment points to.
#pragma once

#include <cstdint>

#include "paths/long_path.h"
#include "payload/owner_only_descriptor.h"
#include "platform/system.h"

namespace launcher {

// The child's alone, which is single-threaded: the held handles, and the check's room, 64 KiB
// a path, which would weigh on its stack.
struct UnpackCheck {
  // The open unpack directory and program DLL between their check and the load; null when
  // not held.
  sys::Handle checked_directory = nullptr;
  sys::Handle checked_dll = nullptr;
  // The path being opened, in \\?\ form, and what the two opens resolved to.
  char16_t path[paths::long_path_capacity] = {};
  char16_t directory_resolved[paths::long_path_capacity] = {};
  char16_t dll_resolved[paths::long_path_capacity] = {};
  uint8_t security[payload::reported_descriptor_capacity] = {};
};

// 0 when the unpack directory is a real directory (no link) owned by the current user that
// nobody else may change, and the program DLL a regular file (no link) inside it, owned and
// kept the same way; otherwise the error code to report with "Error, load DLL." (the failing
// call's, or ERROR_ACCESS_DENIED for what is there but not trustworthy; a sharing violation
// when someone else holds either open for writing or deleting). Both stay open with read
// access, the DLL shared for reading only, the directory for reading and writing, until
// release_checked_unpack_directory(), so that on Windows neither can be renamed or deleted,
// nor the DLL written, between the check and the load.
uint32_t check_unpack_directory_for_load(UnpackCheck& check, const char16_t* unpack_directory,
                                         const char16_t* program_dll);
void release_checked_unpack_directory(UnpackCheck& check);

}  // namespace launcher
