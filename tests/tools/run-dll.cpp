// run-dll.exe DLL [ARGS...]: loads a program DLL by its absolute path and returns what its
// run_code returns, the way the launcher's child does it: the DLL's directory added to the DLL
// search directories, the DLL loaded with its own, the added and the system directories
// searched for what it needs, and run_code called with this executable's full path as argv[0],
// then ARGS, and the DLL path as given. Runs the fixtures without the launcher.
// Exit code 126 when the DLL does not load, 127 when it has no run_code.
#include <windows.h>

#include <string>
#include <vector>

#include "output.h"

using RunCode = int(WINAPI*)(int, wchar_t**, const wchar_t*);

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    tools::write_stderr("usage: run-dll.exe DLL [ARGS...]\n");
    return 1;
  }
  std::wstring directory = argv[1];
  directory.resize(directory.rfind(L'\\') == std::wstring::npos ? 0 : directory.rfind(L'\\'));
  SetDllDirectoryW(L"");
  AddDllDirectory(directory.c_str());
  HMODULE dll = LoadLibraryExW(argv[1], nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                   LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll == nullptr) {
    tools::write_stderr("run-dll: cannot load (error " + std::to_string(GetLastError()) + ")\n");
    return 126;
  }
  auto run_code =
      reinterpret_cast<RunCode>(reinterpret_cast<void*>(GetProcAddress(dll, "run_code")));
  if (run_code == nullptr) {
    tools::write_stderr("run-dll: no run_code\n");
    return 127;
  }
  std::vector<wchar_t> own(32768);
  GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
  std::vector<wchar_t*> args = {own.data()};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ExitProcess(static_cast<UINT>(run_code(static_cast<int>(args.size() - 1), args.data(), argv[1])));
}
