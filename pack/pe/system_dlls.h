// The DLLs that every Windows the launcher runs on (7 and later) has in its system
// directory, which an application need not ship.
#pragma once

#include <string_view>

namespace pack {

// True for such a DLL's file name, in any letter case ("KERNEL32.dll"), and for the API set
// names ("api-ms-win-...", "ext-ms-..."), which the loader maps to system DLLs itself.
bool is_system_dll(std::string_view name);

// True for a DLL of the compiler's runtime that a mingw-w64 build imports unless it links
// with -static; no Windows has it.
bool is_compiler_runtime_dll(std::string_view name);

}  // namespace pack
