// canary.exe: stands in for a program that someone put in another executable's place. Once
// started it leaves `<its own path>.ran`, holding its command line (UTF-8), and ends with 99,
// so that a test can tell whether it ran, however its output was redirected.
#include <windows.h>

#include <string>

#include "output.h"

int wmain() {
  wchar_t own[32768];
  DWORD length = GetModuleFileNameW(nullptr, own, 32768 - 5);
  if (length == 0 || length >= 32768 - 5) return 1;
  std::wstring marker = std::wstring(own, length) + L".ran";
  HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::string line = tools::utf8(GetCommandLineW());
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
  return 99;
}
