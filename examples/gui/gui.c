/* A windowed application: run_code opens a window with a title, a line of text and a
 * picture read from picture.bmp beside the DLL (in the unpack directory), and returns
 * exit code 42 once the window is closed, by its close button or by Escape. A program of
 * the GUI subsystem, so no console window ever appears. */
#include <windows.h>
#include <wchar.h>

#include "onefile/run_code.h"

#define WINDOW_TITLE L"Vorlex onefile GUI example"
#define EXIT_CODE_CLOSED 42
#define EXIT_CODE_NO_PICTURE 3

static HBITMAP picture;

static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT client;
      GetClientRect(window, &client);
      FillRect(dc, &client, (HBRUSH)GetStockObject(WHITE_BRUSH));
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, RGB(0, 0, 0));
      RECT text = {24, 16, client.right - 24, 56};
      DrawTextW(dc, L"Hello from one packed executable. Esc closes me.", -1, &text,
                DT_LEFT | DT_SINGLELINE | DT_VCENTER);
      BITMAP info;
      GetObjectW(picture, sizeof info, &info);
      HDC source = CreateCompatibleDC(dc);
      HGDIOBJ old = SelectObject(source, picture);
      BitBlt(dc, 24, 72, info.bmWidth, info.bmHeight, source, 0, 0, SRCCOPY);
      SelectObject(source, old);
      DeleteDC(source);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_KEYDOWN:
      if (wparam == VK_ESCAPE) DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

int WINAPI run_code(int argc, wchar_t** argv, const wchar_t* dll_path) {
  (void)argc;
  (void)argv;
  /* The picture lies beside the DLL. */
  wchar_t path[4096];
  wcsncpy(path, dll_path, 4095);
  path[4095] = 0;
  wchar_t* slash = wcsrchr(path, L'\\');
  if (slash == NULL || (size_t)(slash - path) + 13 >= 4096) return EXIT_CODE_NO_PICTURE;
  wcscpy(slash + 1, L"picture.bmp");
  picture = (HBITMAP)LoadImageW(NULL, path, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE);
  if (picture == NULL) return EXIT_CODE_NO_PICTURE;

  HINSTANCE instance = GetModuleHandleW(NULL);
  WNDCLASSW window_class = {0};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
  /* The executable's own icon, which onefile-pack --icon put there. */
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  window_class.lpszClassName = L"VorlexOnefileGuiExample";
  if (!RegisterClassW(&window_class)) return EXIT_CODE_NO_PICTURE + 1;
  HWND window = CreateWindowExW(0, window_class.lpszClassName, WINDOW_TITLE, WS_OVERLAPPEDWINDOW,
                                40, 40, 520, 300, NULL, NULL, instance, NULL);
  if (window == NULL) return EXIT_CODE_NO_PICTURE + 2;
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  SetForegroundWindow(window);
  SetFocus(window);

  MSG message;
  while (GetMessageW(&message, NULL, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  DeleteObject(picture);
  return EXIT_CODE_CLOSED;
}
