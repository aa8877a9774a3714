// The \\?\ form of a path, in which no length limit applies and no name is changed, and the
// way back from it: what the system's final paths are written in, and what the launcher's
// checks and its removal of the unpack directory compare with them.
#pragma once

#include <cstddef>

namespace paths {

// The longest path the system handles in \\?\ form, with its terminator.
constexpr size_t long_path_capacity = 32768;

// Writes path in \\?\ form into out (long_path_capacity units): C:\x becomes \\?\C:\x,
// \\server\share\x becomes \\?\UNC\server\share\x, a path in that form already stays as it is.
// False, with out left empty, when the result would not fit.
bool to_long_form(const char16_t* path, char16_t* out);

// The other way, in place: "\\?\C:\dir\run.exe" -> "C:\dir\run.exe"; "\\?\UNC\server\share"
// -> "\\server\share"; any other "\\?\" path (a volume GUID path) is kept as the system wrote
// it.
void strip_long_form_prefix(char16_t* path, size_t capacity);

// "." and "..", which every listing of a directory holds besides its entries.
bool is_dot_or_dot_dot(const char16_t* name);

}  // namespace paths
