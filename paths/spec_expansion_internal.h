// Parts of the spec expansion that its tests drive on their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace paths {

// Appends the path of the shell folder csidl; false (buffer unchanged) when the system has
// none; aborts when it does not fit.
bool append_shell_folder(char16_t* buffer, int csidl, size_t capacity);

// The {RANDOM} text of 8 bytes of the system's generator: 11 base64url characters (output
// gets 12 units with the terminator).
void random_text_from_bytes(const uint8_t bytes[8], char16_t output[12]);

}  // namespace paths
