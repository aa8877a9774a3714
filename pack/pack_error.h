// The one error type of the packing side. Its text is a whole line for the user: the file
// it concerns, a colon, and the reason ("app/x.dll: not a 32-bit PE file").
#pragma once

#include <stdexcept>
#include <string>

#include "pack/printable.h"

namespace pack {

class PackError : public std::runtime_error {
 public:
  explicit PackError(const std::string& message) : std::runtime_error(message) {}
};

// "<file>: <reason>", the shape of every message the tools print.
inline PackError file_error(const std::string& file, const std::string& reason) {
  return PackError(printable_name(file) + ": " + reason);
}

}  // namespace pack
