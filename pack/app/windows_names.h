// Which host file names the launcher can recreate on Windows. Names are archive names:
// UTF-16, components separated by '\'.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pack {

// Why the launcher could not create a file of this name on Windows; nothing if it can.
// `name` is the host's relative path (UTF-8, '/' separated).
std::optional<std::string> windows_name_problem(std::string_view name);

// The first two names that Windows would take for one file (equal but for letter case),
// or a file name that Windows would take for a directory another name needs.
std::optional<std::pair<std::string, std::string>> find_case_collision(
    const std::vector<std::string>& names);

// Whether the unpack directory, a backslash and this name could exceed the launcher's
// path buffer under a typical temporary directory.
bool may_exceed_unpack_path(std::u16string_view archive_name);

// Whether that path could exceed MAX_PATH (259 units and a terminator). The launcher writes
// and removes such a path with long-path calls; tools that are not long-path aware may not
// reach it.
bool may_exceed_max_path(std::u16string_view archive_name);

}  // namespace pack
