// Why the program DLL did not load, in words: the loader says only that some module is
// missing (error 126) or is no image for this process (193), not which one. The walk looks
// where the loader looks and names the first DLL that fails it.
#pragma once

#include "diagnostics/fatal.h"

namespace launcher {

// Appends one sentence to reason: the first DLL, walking the program DLL's imports and
// theirs, each DLL once and the nearest first, that is in neither the application (the
// program DLL's directory and the unpack directory) nor System32, that is built for another
// machine than this executable, or that is no valid DLL; or the program DLL itself when it
// is missing or wrong. Nothing when every DLL checks out. API set names (api-ms-win-*,
// ext-ms-*) and the known DLLs are resolved by the system itself and never missing; the
// system's own DLLs are not walked into, their imports are the system's business.
void explain_load_failure(diagnostics::Reason& reason, const char16_t* dll_path,
                          const char16_t* unpack_directory);

}  // namespace launcher
