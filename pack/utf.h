// UTF-8 (names on the host) to UTF-16 (names in the archive) and back. Both directions
// refuse malformed input instead of guessing: overlong forms, encoded surrogates, unpaired
// surrogates and code points above U+10FFFF give no result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pack {

std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// The code point of the well-formed UTF-8 sequence at the start of `text` and its length in
// bytes; a length of 0 when the bytes there are not one.
struct Utf8Step {
  char32_t code;
  size_t length;
};
Utf8Step decode_utf8_step(std::string_view text);

}  // namespace pack
