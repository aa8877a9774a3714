// The one error type of the packing side. Its text is a whole line for the user: the file
// it concerns, a colon, and the reason ("app/x.dll: not a 32-bit PE file").
#pragma once

#include <stdexcept>
#include <string>

namespace pack {

class PackError : public std::runtime_error {
 public:
  explicit PackError(const std::string& message) : std::runtime_error(message) {}
};

// A file name as the tools print it: control characters as \xNN, so that a name with a
// line feed in it cannot split a one-line message or a listing.
inline std::string printable_name(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string shown;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      shown += "\\x";
      shown += hex[c >> 4];
      shown += hex[c & 15];
    } else {
      shown += char(c);
    }
  }
  return shown;
}

// "<file>: <reason>", the shape of every message the tools print.
inline PackError file_error(const std::string& file, const std::string& reason) {
  return PackError(printable_name(file) + ": " + reason);
}

}  // namespace pack
