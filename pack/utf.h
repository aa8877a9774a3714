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

}  // namespace pack
