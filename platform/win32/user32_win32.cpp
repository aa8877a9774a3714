// The Win32 side of the seam's user32 calls and of SetProcessShutdownParameters. user32 is
// never imported: the image's import table names no window function, and a start that needs
// no window maps neither user32 nor the gdi32 it brings (under Wine, its display driver too).
// load_user32() maps it from the system directory only; every call below then finds its
// function in the mapped module by name, so that nothing of user32 is kept in process-wide
// state that two threads (the session-end window's, an error's message box) would share.
// wchar_t is 16 bits here, so UTF-16 text passes as it is.
#include "platform/system.h"

#include <windows.h>

namespace {

const wchar_t* w(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

template <typename Function>
Function user32_function(const char* name) {
  HMODULE user32 = GetModuleHandleA("user32.dll");
  if (user32 == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

// 32-bit user32 has no ...LongPtr functions: there the pointer-sized ones are the plain ones.
#if defined(_WIN64)
constexpr const char* set_window_long_ptr_name = "SetWindowLongPtrW";
constexpr const char* get_window_long_ptr_name = "GetWindowLongPtrW";
#else
constexpr const char* set_window_long_ptr_name = "SetWindowLongW";
constexpr const char* get_window_long_ptr_name = "GetWindowLongW";
#endif

}  // namespace

namespace sys {

bool set_process_shutdown_parameters(uint32_t level, uint32_t flags) {
  using SetShutdownFn = BOOL(WINAPI*)(DWORD level, DWORD flags);
  auto set_shutdown = reinterpret_cast<SetShutdownFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetProcessShutdownParameters")));
  return set_shutdown != nullptr && set_shutdown(level, flags) != FALSE;
}

bool load_user32() {
  return LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) != nullptr;
}

bool message_box(const char16_t* title, const char16_t* text) {
  auto message_box_w = user32_function<decltype(&MessageBoxW)>("MessageBoxW");
  if (message_box_w == nullptr) return false;
  return message_box_w(nullptr, w(text), w(title), MB_OK | MB_ICONERROR | MB_SETFOREGROUND) != 0;
}

bool register_window_class(const char16_t* class_name, WindowProcFn procedure) {
  auto register_class = user32_function<decltype(&RegisterClassW)>("RegisterClassW");
  if (register_class == nullptr) return false;
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = reinterpret_cast<WNDPROC>(procedure);
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.lpszClassName = w(class_name);
  return register_class(&window_class) != 0;
}

Window create_window(const char16_t* class_name) {
  auto create_window_ex = user32_function<decltype(&CreateWindowExW)>("CreateWindowExW");
  if (create_window_ex == nullptr) return nullptr;
  return create_window_ex(0, w(class_name), L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                          GetModuleHandleA(nullptr), nullptr);
}

void set_window_user_data(Window window, void* data) {
  using SetLongFn = LONG_PTR(WINAPI*)(HWND window, int index, LONG_PTR value);
  auto set_long = user32_function<SetLongFn>(set_window_long_ptr_name);
  if (set_long != nullptr) {
    set_long(static_cast<HWND>(window), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(data));
  }
}

void* get_window_user_data(Window window) {
  using GetLongFn = LONG_PTR(WINAPI*)(HWND window, int index);
  auto get_long = user32_function<GetLongFn>(get_window_long_ptr_name);
  if (get_long == nullptr) return nullptr;
  return reinterpret_cast<void*>(get_long(static_cast<HWND>(window), GWLP_USERDATA));
}

intptr_t def_window_proc(Window window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  auto def_proc = user32_function<decltype(&DefWindowProcW)>("DefWindowProcW");
  if (def_proc == nullptr) return 0;
  return def_proc(static_cast<HWND>(window), message, wparam, lparam);
}

void run_message_loop() {
  auto get_message = user32_function<decltype(&GetMessageW)>("GetMessageW");
  auto dispatch_message = user32_function<decltype(&DispatchMessageW)>("DispatchMessageW");
  if (get_message == nullptr || dispatch_message == nullptr) return;
  MSG message;
  while (get_message(&message, nullptr, 0, 0) > 0) dispatch_message(&message);
}

}  // namespace sys
