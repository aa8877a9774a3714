// The child command line's quoting of one argument, for its tests and fuzz target.
#pragma once

#include <cstddef>

namespace launcher {

// Appends argument to buffer in the form the Windows argument parser reads back unchanged;
// aborts when it does not fit.
void append_quoted_argument(char16_t* buffer, const char16_t* argument, size_t capacity);

}  // namespace launcher
