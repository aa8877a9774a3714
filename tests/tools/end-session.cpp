// end-session.exe: ends the session for one process, as Windows does at logoff or shutdown in
// the order of the processes' shutdown levels, which Wine's own session end (wineboot
// --end-session, which goes by process id) does not keep.
//
//   end-session.exe PID
//
// Sends WM_QUERYENDSESSION and then WM_ENDSESSION (wParam TRUE) to every top-level window of
// PID, each answer awaited, and ends PID once they are answered if it has not ended itself,
// as the system does. Prints "ending" before WM_ENDSESSION and "ended" at the end. Exit code
// 0; 1 when PID has no top-level window or cannot be ended.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "output.h"

namespace {

struct Search {
  DWORD pid;
  std::vector<HWND> windows;
};

BOOL CALLBACK collect(HWND window, LPARAM argument) {
  auto* search = reinterpret_cast<Search*>(argument);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == search->pid) search->windows.push_back(window);
  return TRUE;
}

void send_to_all(const std::vector<HWND>& windows, UINT message, WPARAM wparam) {
  for (HWND window : windows) {
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, message, wparam, 0, SMTO_NORMAL, 60000, &answer);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    tools::write_stderr("usage: end-session.exe PID\n");
    return 1;
  }
  Search search{static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10)), {}};
  EnumWindows(collect, reinterpret_cast<LPARAM>(&search));
  if (search.windows.empty()) {
    tools::write_stderr("end-session: no window\n");
    return 1;
  }
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, search.pid);
  if (process == nullptr) {
    tools::write_stderr("end-session: cannot open the process\n");
    return 1;
  }
  send_to_all(search.windows, WM_QUERYENDSESSION, 0);
  tools::write_stdout("ending\n");
  send_to_all(search.windows, WM_ENDSESSION, TRUE);
  if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, 0);
  WaitForSingleObject(process, 10000);
  CloseHandle(process);
  tools::write_stdout("ended\n");
  return 0;
}
