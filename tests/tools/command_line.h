// Building a Windows command line that the C runtime and CommandLineToArgvW split back into
// exactly the arguments given. Shared by the helper programs and the probe fixture.
#pragma once

#include <string>
#include <vector>

namespace tools {

// The program name is parsed apart from the arguments: inside quotes nothing is escaped,
// and a name cannot contain a double quote, so quoting it only needs the outer pair.
inline void append_program_name(std::wstring& line, const std::wstring& name) {
  if (!name.empty() && name.find_first_of(L" \t") == std::wstring::npos) {
    line += name;
    return;
  }
  line += L'"';
  line += name;
  line += L'"';
}

// An argument with a blank, tab, line feed, vertical tab or quote, or an empty one, goes in
// quotes. Inside them a run of n backslashes becomes 2n+1 before an embedded quote and 2n
// before the closing quote; elsewhere backslashes are literal and stay as they are.
inline void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t i = 0;
  for (;;) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(2 * backslashes, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(2 * backslashes + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
    ++i;
  }
  line += L'"';
}

inline std::wstring build_command_line(const std::wstring& program,
                                       const std::vector<std::wstring>& args) {
  std::wstring line;
  append_program_name(line, program);
  for (const std::wstring& arg : args) {
    line += L' ';
    append_argument(line, arg);
  }
  return line;
}

}  // namespace tools
