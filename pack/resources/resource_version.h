// Version information (RT_VERSION): a VS_VERSIONINFO with the fixed part (file and product
// version as four 16-bit numbers) and one string table, U.S. English in UTF-16, which is
// what the file's properties, Task Manager and GetFileVersionInfoW show.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pack::res {

using VersionNumbers = std::array<uint16_t, 4>;

struct VersionStrings {
  // Key and value, UTF-8; written in the order of standard_version_keys().
  std::vector<std::pair<std::string, std::string>> entries;
  void set(const std::string& key, const std::string& value);
  const std::string* find(const std::string& key) const;
};

// The keys of a string table that Windows knows, in the order they are written.
const std::vector<std::string>& standard_version_keys();

// "1", "1.2", "1.2.3" or "1.2.3.4", each number at most 65535; the missing ones are 0.
std::optional<VersionNumbers> parse_version_numbers(const std::string& text);

// Why `value` cannot go into a string table (it is not UTF-8, or holds a NUL), or nothing.
std::optional<std::string> version_value_problem(const std::string& value);

// The resource's bytes; a PackError when they pass the format's 64 KiB.
std::vector<uint8_t> build_version_info(const VersionNumbers& file_version,
                                        const VersionNumbers& product_version,
                                        const VersionStrings& strings);

struct ParsedVersionInfo {
  VersionNumbers file_version{};
  VersionNumbers product_version{};
  VersionStrings strings;
};

// Reads back a VS_VERSIONINFO (for --list); nothing when it is not one.
std::optional<ParsedVersionInfo> parse_version_info(const std::vector<uint8_t>& data);

std::string version_text(const VersionNumbers& numbers);  // "1.2.3.4"

}  // namespace pack::res
