// Reading and writing the process environment by 8-bit variable name.
#pragma once

#include <cstddef>

namespace paths {

constexpr size_t variable_name_capacity = 40;
constexpr size_t variable_value_capacity = 32768;

// A heap copy of the value (the caller frees it with sys::crt_free), or null when the
// variable is unset, empty, too long for the value buffer, or the copy cannot be allocated.
char16_t* env_read(const char16_t* name);
char16_t* env_read_narrow(const char* name);

// Sets the variable; a null value removes it.
void env_write_narrow(const char* name, const char16_t* value);

}  // namespace paths
