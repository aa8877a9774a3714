// Parts of the run values that their tests drive on their own.
#pragma once

#include <cstdint>

namespace launcher {

// The {RANDOM} text of 8 bytes of the system's generator: 11 base64url characters (output
// gets 12 units with the terminator).
void random_text_from_bytes(const uint8_t bytes[8], char16_t output[12]);

}  // namespace launcher
