// What the child role checks before it loads the program DLL: that the unpack directory and
// the DLL are the ones the user's own launcher made, not a place the environment points to.
#pragma once

#include <cstdint>

namespace launcher {

// 0 when the unpack directory is a real directory (no link) owned by the current user that
// nobody else may change, and the program DLL a regular file (no link) inside it, owned and
// kept the same way; otherwise the error code to report with "Error, load DLL." (the failing
// call's, or ERROR_ACCESS_DENIED for what is there but not trustworthy; a sharing violation
// when someone else holds either open for writing or deleting). Both stay open with read
// access, the DLL shared for reading only, the directory for reading and writing, until
// release_checked_unpack_directory(), so that on Windows neither can be renamed or deleted,
// nor the DLL written, between the check and the load.
uint32_t check_unpack_directory_for_load();
void release_checked_unpack_directory();

}  // namespace launcher
