// move-file.exe [--after PATTERN] FROM TO: renames FROM to TO with MoveFileExW, as a Windows
// program that wants a file out of the way would. With --after it first prints "waiting" and
// waits, looking every millisecond, until something matches PATTERN (FindFirstFileW's
// wildcards): started before the program it waits for, it acts within moments of that
// program's first step rather than after a process start. Prints "moved", or "error N" with
// GetLastError's code, on standard output; exit code 0 when moved, 1 otherwise.
#include <windows.h>

#include <cwchar>
#include <string>

#include "output.h"

namespace {

void wait_for_match(const wchar_t* pattern) {
  for (;;) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
      FindClose(search);
      return;
    }
    Sleep(1);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int first = 1;
  if (argc == 5 && std::wcscmp(argv[1], L"--after") == 0) {
    tools::write_stdout("waiting\n");
    wait_for_match(argv[2]);
    first = 3;
  } else if (argc != 3) {
    tools::write_stderr("usage: move-file.exe [--after PATTERN] FROM TO\n");
    return 1;
  }
  if (MoveFileExW(argv[first], argv[first + 1], 0)) {
    tools::write_stdout("moved\n");
    return 0;
  }
  tools::write_stdout("error " + std::to_string(GetLastError()) + "\n");
  return 1;
}
