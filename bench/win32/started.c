/* started.exe: the trivial program that the peer's launcher runs from its extracted
   directory. It writes the moment it was entered (FILETIME ticks, as stamp.dll does) to the
   file named by its one argument and returns 0. */
#include <windows.h>
#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  if (argc < 2) {
    return 0;
  }
  FILE* report = _wfopen(argv[1], L"w");
  if (report == NULL) {
    return 3;
  }
  fprintf(report, "entered=%llu\n",
          ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime);
  fclose(report);
  return 0;
}
