// echo-args.exe: prints on standard output one JSON line with what this process was given:
//   {"argv": [...], "command_line": "...", "cwd": "...", "temp": "...", "env": {...}}
// argv as the C runtime split it, GetTempPathW, and the whole environment. Lets tests check
// launch.exe's quoting, raw command lines and environment changes against the real system.
#include <windows.h>

#include <cwchar>
#include <string>

#include "output.h"

int wmain(int argc, wchar_t** argv) {
  std::string line = "{\"argv\": [";
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ", ";
    line += tools::json_string(argv[i]);
  }
  wchar_t buffer[4096];
  DWORD length = GetCurrentDirectoryW(4096, buffer);
  line += "], \"command_line\": " + tools::json_string(GetCommandLineW());
  line += ", \"cwd\": " + (length > 0 && length < 4096 ? tools::json_string(buffer) : "null");
  length = GetTempPathW(4096, buffer);
  line += ", \"temp\": " + (length > 0 && length < 4096 ? tools::json_string(buffer) : "null");
  line += ", \"env\": {";
  wchar_t* block = GetEnvironmentStringsW();
  bool first = true;
  for (const wchar_t* entry = block; *entry != 0; entry += std::wcslen(entry) + 1) {
    // Names of the drives' current directories start with '=' and hold one more '='.
    const wchar_t* equals = std::wcschr(entry + 1, L'=');
    if (equals == nullptr) continue;
    if (!first) line += ", ";
    first = false;
    line += tools::json_string(std::wstring(entry, equals)) + ": " + tools::json_string(equals + 1);
  }
  FreeEnvironmentStringsW(block);
  line += "}}\n";
  tools::write_stdout(line);
  return 0;
}
