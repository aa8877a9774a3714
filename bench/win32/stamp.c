/* stamp.dll: the program DLL of the benchmark payloads. run_code notes when it was entered
   and how much memory the child and its parent hold at that moment, optionally times
   re-entries (the launcher started again from inside the application) against starts of a
   trivial program, and writes it all to a report file before it returns 0.

     <launcher> --report FILE [--memory] [--reenter N TRIVIAL_EXE]
     <launcher> --nested          returns 0 at once (the re-entered launcher)

   The memory counters come from GetProcessMemoryInfo and the process's VM counters. Under
   Wine, PagefileUsage (Windows: the commit charge) is the resident private memory and its
   peak is the same value, so the committed private bytes are also counted directly, with
   --memory, by walking the address space with VirtualQueryEx: what Windows charges as
   commit and Wine maps. The walk of the parent goes through the Wine server region by
   region, which is why it is asked for apart from the timed runs.

   Times are FILETIME ticks (100 ns since 1601) from GetSystemTimePreciseAsFileTime, which
   Wine takes from the host's real-time clock, so the benchmark driver can set them against
   its own clock; durations measured in here use QueryPerformanceCounter. */
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned long long precise_now(void) {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

static double seconds_since(LARGE_INTEGER start) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return (double)(now.QuadPart - start.QuadPart) / (double)frequency.QuadPart;
}

/* The committed private memory: every region that is MEM_COMMIT and MEM_PRIVATE. */
static void print_private_committed(FILE* report, const char* who, HANDLE process) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  unsigned long long committed = 0;
  const char* at = (const char*)system.lpMinimumApplicationAddress;
  const char* end = (const char*)system.lpMaximumApplicationAddress;
  MEMORY_BASIC_INFORMATION region;
  while (at < end && VirtualQueryEx(process, at, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
      committed += region.RegionSize;
    }
    at = (const char*)region.BaseAddress + region.RegionSize;
  }
  fprintf(report, "%s_private_committed=%llu\n", who, committed);
}

static void print_memory(FILE* report, const char* who, HANDLE process, int walk) {
  if (walk) {
    print_private_committed(report, who, process);
  }
  PROCESS_MEMORY_COUNTERS_EX counters;
  memset(&counters, 0, sizeof counters);
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(process, (PROCESS_MEMORY_COUNTERS*)&counters, sizeof counters)) {
    fprintf(report, "%s_memory_error=%lu\n", who, GetLastError());
    return;
  }
  fprintf(report, "%s_peak_working_set=%lu\n", who, (unsigned long)counters.PeakWorkingSetSize);
  fprintf(report, "%s_commit=%lu\n", who, (unsigned long)counters.PagefileUsage);
  fprintf(report, "%s_peak_commit=%lu\n", who, (unsigned long)counters.PeakPagefileUsage);
}

/* The parent is the process that VORLEX_ONEFILE_PARENT names; it waits for us meanwhile. */
static void print_parent_memory(FILE* report, int walk) {
  wchar_t text[32];
  if (GetEnvironmentVariableW(L"VORLEX_ONEFILE_PARENT", text, 32) == 0) {
    fputs("parent_memory_error=no parent variable\n", report);
    return;
  }
  DWORD pid = (DWORD)wcstoul(text, NULL, 10);
  HANDLE parent = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (parent == NULL) {
    fprintf(report, "parent_memory_error=%lu\n", GetLastError());
    return;
  }
  print_memory(report, "parent", parent, walk);
  CloseHandle(parent);
}

/* Starts program with command_line and waits for it; the seconds from the call to the end,
   or -1 when it cannot be started. */
static double time_start(const wchar_t* program, const wchar_t* arguments) {
  wchar_t command_line[8192];
  _snwprintf(command_line, 8192, L"\"%ls\"%ls", program, arguments);
  command_line[8191] = 0;
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  if (!CreateProcessW(program, command_line, NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                      &process)) {
    return -1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  double seconds = seconds_since(start);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return seconds;
}

/* Alternates the two kinds of start so that both see the same state of the machine. */
static void time_reentries(FILE* report, int count, const wchar_t* trivial_exe) {
  wchar_t self[4096];
  GetModuleFileNameW(NULL, self, 4096);
  for (int i = 0; i < count; ++i) {
    fprintf(report, "reenter_seconds=%.6f\n", time_start(self, L" --nested"));
    fprintf(report, "trivial_seconds=%.6f\n", time_start(trivial_exe, L""));
  }
}

__declspec(dllexport) int WINAPI run_code(int argc, wchar_t** argv, const wchar_t* dll_path) {
  unsigned long long entered = precise_now();
  (void)dll_path;
  const wchar_t* report_path = NULL;
  const wchar_t* trivial_exe = NULL;
  int reentries = 0;
  int walk = 0;
  for (int i = 1; i < argc; ++i) {
    if (wcscmp(argv[i], L"--nested") == 0) {
      return 0;
    } else if (wcscmp(argv[i], L"--report") == 0 && i + 1 < argc) {
      report_path = argv[++i];
    } else if (wcscmp(argv[i], L"--memory") == 0) {
      walk = 1;
    } else if (wcscmp(argv[i], L"--reenter") == 0 && i + 2 < argc) {
      reentries = (int)wcstol(argv[++i], NULL, 10);
      trivial_exe = argv[++i];
    }
  }
  if (report_path == NULL) {
    return 0;
  }
  FILE* report = _wfopen(report_path, L"w");
  if (report == NULL) {
    return 3;
  }
  fprintf(report, "entered=%llu\n", entered);
  print_memory(report, "child", GetCurrentProcess(), walk);
  print_parent_memory(report, walk);
  if (reentries > 0) {
    time_reentries(report, reentries, trivial_exe);
  }
  fprintf(report, "returned=%llu\n", precise_now());
  fclose(report);
  return 0;
}
