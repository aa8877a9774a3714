// window-text.exe: the texts of a top-level window and of its child controls, read through
// the window manager rather than from the screen.
//
//   window-text.exe TITLE [--click BUTTON]
//
// Waits up to 30 s for a window titled TITLE, then writes one line of JSON to standard
// output: {"title": ..., "texts": [...]} with each child's window text in the order of the
// children (a message box's static text and its buttons). With --click it then presses the
// child button whose text is BUTTON ("OK"), as a user would. Exit code 1 when no such window
// appears, 2 when there is no such button.
#include <windows.h>

#include <string>
#include <vector>

#include "output.h"

namespace {

std::wstring text_of(HWND window) {
  wchar_t text[8192];
  // WM_GETTEXT rather than GetWindowTextW, which reads another process's controls from a cache.
  LRESULT length = SendMessageW(window, WM_GETTEXT, sizeof text / sizeof text[0],
                                reinterpret_cast<LPARAM>(text));
  return std::wstring(text, static_cast<size_t>(length));
}

BOOL CALLBACK collect(HWND child, LPARAM into) {
  reinterpret_cast<std::vector<HWND>*>(into)->push_back(child);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 1;
  HWND window = nullptr;
  for (int tries = 0; tries < 300 && window == nullptr; ++tries) {
    window = FindWindowW(nullptr, argv[1]);
    if (window == nullptr) Sleep(100);
  }
  if (window == nullptr) {
    tools::write_stderr("window-text: no window of that title\n");
    return 1;
  }
  std::vector<HWND> children;
  EnumChildWindows(window, collect, reinterpret_cast<LPARAM>(&children));
  std::string line =
      "{\"title\": " + tools::json_string(text_of(window).c_str()) + ", \"texts\": [";
  for (size_t i = 0; i < children.size(); ++i) {
    if (i > 0) line += ", ";
    line += tools::json_string(text_of(children[i]).c_str());
  }
  tools::write_stdout(line + "]}\n");
  if (argc >= 4 && std::wstring(argv[2]) == L"--click") {
    for (HWND child : children) {
      if (text_of(child) == argv[3]) {
        SendMessageW(child, BM_CLICK, 0, 0);
        return 0;
      }
    }
    return 2;
  }
  return 0;
}
