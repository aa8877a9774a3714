// hold-file.exe: keeps a file (or directory) open so that deleting it fails for a while.
//
//   hold-file.exe PATH SECONDS [--no-share-delete] [--write] [--delete]
//
// Opened for reading (and with --write for writing, with --delete for deleting, as a rename
// needs) with FILE_SHARE_READ | FILE_SHARE_WRITE and, unless --no-share-delete,
// FILE_SHARE_DELETE. Under Wine a delete then fails with 145 (a directory not empty) while
// the handle lives, or with 32 (sharing violation) without share-delete; with --write or
// --delete, an open with data access that does not share writing or deleting fails with 32.
// Prints "holding" on standard output once the file is open, so
// that a test can wait for it; SECONDS may have a fraction. Exit code 0, or 1 when the file
// cannot be opened.
#include <windows.h>

#include <cwchar>
#include <string>

#include "output.h"

int wmain(int argc, wchar_t** argv) {
  bool share_delete = true;
  bool write = false;
  bool remove = false;
  bool usage = argc < 3;
  for (int i = 3; i < argc && !usage; ++i) {
    if (std::wcscmp(argv[i], L"--no-share-delete") == 0) {
      share_delete = false;
    } else if (std::wcscmp(argv[i], L"--write") == 0) {
      write = true;
    } else if (std::wcscmp(argv[i], L"--delete") == 0) {
      remove = true;
    } else {
      usage = true;
    }
  }
  if (usage) {
    tools::write_stderr(
        "usage: hold-file.exe PATH SECONDS [--no-share-delete] [--write] [--delete]\n");
    return 1;
  }
  wchar_t* end = nullptr;
  double seconds = std::wcstod(argv[2], &end);
  if (end == argv[2] || *end != 0 || seconds < 0) {
    tools::write_stderr("hold-file: not a number of seconds: " + tools::utf8(argv[2]) + "\n");
    return 1;
  }
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (share_delete ? FILE_SHARE_DELETE : 0);
  // Backup semantics let the same call open a directory.
  DWORD access = GENERIC_READ | (write ? GENERIC_WRITE : 0) | (remove ? DELETE : 0);
  HANDLE file = CreateFileW(argv[1], access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    tools::write_stderr("hold-file: cannot open " + tools::utf8(argv[1]) + " (error " +
                        std::to_string(GetLastError()) + ")\n");
    return 1;
  }
  tools::write_stdout("holding\n");
  Sleep(static_cast<DWORD>(seconds * 1000));
  CloseHandle(file);
  return 0;
}
