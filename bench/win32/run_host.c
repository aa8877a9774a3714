/* run_host.exe: the application's own run without any launcher. Placed beside an unpacked
   copy of the application, it loads the program DLL (app.dll, its first entry) from its own
   directory with the search flags the launcher's child uses, and calls run_code with its own
   arguments, as the child would; run_code's result is its exit code.

   It is the program the NSIS peer runs and the floor's measure of what the program itself
   costs, so that both sides of a comparison run the same program. With BENCH_REPORT set it
   writes there the moment run_code is called (FILETIME ticks, as started.exe does). */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

typedef int(WINAPI* run_code_fn)(int argc, wchar_t** argv, const wchar_t* dll_path);

static void note_entry(void) {
  wchar_t path[4096];
  DWORD length = GetEnvironmentVariableW(L"BENCH_REPORT", path, 4096);
  if (length == 0 || length >= 4096) {
    return;
  }
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  FILE* report = _wfopen(path, L"w");
  if (report == NULL) {
    return;
  }
  fprintf(report, "entered=%llu\n",
          ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime);
  fclose(report);
}

int wmain(int argc, wchar_t** argv) {
  wchar_t dll_path[4096];
  DWORD length = GetModuleFileNameW(NULL, dll_path, 4096);
  wchar_t* backslash = wcsrchr(dll_path, L'\\');
  if (length == 0 || length >= 4096 - 8 || backslash == NULL) {
    return 90;
  }
  *backslash = 0;
  AddDllDirectory(dll_path);
  wcscpy(backslash, L"\\app.dll");
  HMODULE module = LoadLibraryExW(dll_path, NULL,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                      LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == NULL) {
    return 91;
  }
  run_code_fn run_code = (run_code_fn)(void*)GetProcAddress(module, "run_code");
  if (run_code == NULL) {
    return 92;
  }
  note_entry();
  return run_code(argc, argv, dll_path);
}
