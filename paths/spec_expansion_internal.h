// Parts of the spec expansion that its tests drive on their own.
#pragma once

#include <cstddef>

namespace paths {

// Appends the path of the shell folder csidl; false (buffer unchanged) when the system has
// none; aborts when it does not fit.
bool append_shell_folder(char16_t* buffer, int csidl, size_t capacity);

}  // namespace paths
