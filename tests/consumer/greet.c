/* greet.dll: prints a greeting with the text of message.txt, packed beside it, and the
   directory the executable lies in; returns the number of arguments. */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

#include "onefile/run_code.h"

int WINAPI run_code(int argc, wchar_t** argv, const wchar_t* dll_path) {
  wchar_t path[MAX_PATH];
  wchar_t directory[MAX_PATH];
  const wchar_t* slash = wcsrchr(dll_path, L'\\');
  size_t length = slash ? (size_t)(slash - dll_path) + 1 : 0;
  if (length + 12 > MAX_PATH) {
    return 100;
  }
  wmemcpy(path, dll_path, length);
  wcscpy(path + length, L"message.txt");

  char message[256] = "";
  FILE* file = _wfopen(path, L"rb");
  if (file == NULL) {
    return 101;
  }
  size_t read = fread(message, 1, sizeof message - 1, file);
  fclose(file);
  message[read] = '\0';

  if (GetEnvironmentVariableW(ONEFILE_DIRECTORY_VARIABLE, directory, MAX_PATH) == 0) {
    return 102;
  }
  printf("greet: %s", message);
  printf("greet: executable directory %ls\n", directory);
  (void)argv;
  return argc - 1;
}
