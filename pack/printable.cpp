#include "pack/printable.h"

#include "pack/utf.h"

namespace pack {
namespace {

bool is_terminal_control(char32_t code) {
  return code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F) ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

void append_hex(std::string& out, uint32_t value, int digits) {
  static const char hex[] = "0123456789ABCDEF";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 15];
}

}  // namespace

std::string printable_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const Utf8Step step = decode_utf8_step(name.substr(i));
    if (step.length == 0 || (step.length == 1 && is_terminal_control(step.code))) {
      shown += "\\x";
      append_hex(shown, uint8_t(name[i]), 2);
      ++i;
      continue;
    }
    if (is_terminal_control(step.code)) {
      shown += "\\u";
      append_hex(shown, uint32_t(step.code), 4);
    } else {
      shown.append(name.substr(i, step.length));
    }
    i += step.length;
  }
  return shown;
}

}  // namespace pack
