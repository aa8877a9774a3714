// ctrl-event.exe: delivers a console control event to a process, or finds a process's child.
//
//   ctrl-event.exe PID EVENT                 event 0 (Ctrl+C), 1 (Ctrl+Break), 2 (close),
//                                            5 (logoff) or 6 (shutdown)
//   ctrl-event.exe --find-child-of PID [--timeout-ms N]
//   ctrl-event.exe --terminate PID           ends PID at once, as Task Manager does
//   ctrl-event.exe --alive PID               exit code 0 while PID runs, 1 once it has ended
//
// An event is delivered the way Windows itself delivers it: a thread started in the target
// at kernelbase's CtrlRoutine with the event as its argument. Under Wine this reaches a
// process with or without a console and works for every event, where GenerateConsoleCtrlEvent
// reaches only processes that share a console and knows no Ctrl+Break. kernelbase sits at
// the same address in every process, so the address found here is valid in the target.
//
// --find-child-of waits until PID has at least one child (up to N ms, default 10000) and
// prints one line "CHILD_PID<TAB>EXE_NAME" for each. Exit code 0 on success, 1 otherwise.
#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>
#include <string>

#include "output.h"

namespace {

[[noreturn]] void fail(const std::string& what, DWORD code = 0) {
  std::string line = "ctrl-event: " + what;
  if (code != 0) line += " (error " + std::to_string(code) + ")";
  tools::write_stderr(line + "\n");
  ExitProcess(1);
}

DWORD parse_number(const wchar_t* text) {
  wchar_t* end = nullptr;
  unsigned long value = std::wcstoul(text, &end, 10);
  if (end == text || *end != 0) fail("not a number: " + tools::utf8(text));
  return static_cast<DWORD>(value);
}

int send_event(DWORD pid, DWORD event) {
  // Through void*: FARPROC and a thread routine have different signatures.
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
  if (routine == nullptr) fail("kernelbase has no CtrlRoutine");
  HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                   PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                               FALSE, pid);
  if (process == nullptr) fail("cannot open process " + std::to_string(pid), GetLastError());
  HANDLE thread =
      CreateRemoteThread(process, nullptr, 0, routine,
                         reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  if (thread == nullptr) fail("cannot start CtrlRoutine in " + std::to_string(pid), GetLastError());
  CloseHandle(thread);
  CloseHandle(process);
  return 0;
}

// When the process started, as a 64-bit count; 0 when it cannot be asked.
uint64_t creation_time(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return 0;
  FILETIME created, exited, kernel, user;
  const bool ok = GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
  CloseHandle(process);
  return ok ? (uint64_t(created.dwHighDateTime) << 32 | created.dwLowDateTime) : 0;
}

// Returns the number of children printed. A process's parent id stays when the parent ends
// and the id is then given to another process (as Microsoft documents for
// th32ParentProcessID): a process older than the parent is no child of it, however its
// parent id reads (a service process of the prefix was seen so).
int print_children(DWORD parent) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) fail("cannot list processes", GetLastError());
  const uint64_t parent_created = creation_time(parent);
  int found = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent && entry.th32ProcessID != parent &&
        creation_time(entry.th32ProcessID) >= parent_created) {
      tools::write_stdout(std::to_string(entry.th32ProcessID) + "\t" +
                          tools::utf8(entry.szExeFile) + "\n");
      ++found;
    }
  }
  CloseHandle(snapshot);
  return found;
}

int find_child(DWORD parent, DWORD timeout_ms) {
  DWORD start = GetTickCount();
  while (print_children(parent) == 0) {
    if (GetTickCount() - start >= timeout_ms)
      fail("process " + std::to_string(parent) + " has no child");
    Sleep(20);
  }
  return 0;
}

}  // namespace

int terminate(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) fail("cannot open process " + std::to_string(pid), GetLastError());
  if (!TerminateProcess(process, 1))
    fail("cannot terminate " + std::to_string(pid), GetLastError());
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
  return 0;
}

int alive(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return 1;
  bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running ? 0 : 1;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--terminate") == 0)
    return terminate(parse_number(argv[2]));
  if (argc == 3 && std::wcscmp(argv[1], L"--alive") == 0) return alive(parse_number(argv[2]));
  if (argc >= 3 && std::wcscmp(argv[1], L"--find-child-of") == 0) {
    DWORD timeout_ms = 10000;
    if (argc == 5 && std::wcscmp(argv[3], L"--timeout-ms") == 0) {
      timeout_ms = parse_number(argv[4]);
    } else if (argc != 3) {
      fail("usage: ctrl-event.exe --find-child-of PID [--timeout-ms N]");
    }
    return find_child(parse_number(argv[2]), timeout_ms);
  }
  if (argc != 3) fail("usage: ctrl-event.exe PID EVENT | --find-child-of PID [--timeout-ms N]");
  return send_event(parse_number(argv[1]), parse_number(argv[2]));
}
