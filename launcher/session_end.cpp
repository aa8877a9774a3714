#include "launcher/session_end.h"

namespace launcher {

namespace {

constexpr const char16_t* window_class_name = u"VorlexOnefileSessionEnd";

}  // namespace

void start_session_end_window(SessionEnd& session_end) {
  // Never waited for: the thread lives in its message loop until the process ends.
  sys::Handle thread = sys::create_thread(session_end_thread, &session_end);
  if (thread != nullptr) sys::close_handle(thread);
}

uint32_t SYS_WINAPI session_end_thread(void* argument) {
  // Loaded here, after the child has started, and on this thread: neither the start nor the
  // main thread's wait pays for user32 and the display connection it brings.
  if (!sys::load_user32()) return 0;
  // Without it the parent may be ended before the child; with the window, still after the
  // window's answer.
  sys::set_process_shutdown_parameters(parent_shutdown_level, 0);
  if (!sys::register_window_class(window_class_name, session_end_window_procedure)) return 0;
  sys::Window window = sys::create_window(window_class_name);
  if (window == nullptr) return 0;
  // Before the loop: the messages sent while the window is created reach the procedure without
  // it, and the session's messages only come through the loop.
  sys::set_window_user_data(window, argument);
  sys::run_message_loop();
  return 0;
}

intptr_t SYS_WINAPI session_end_window_procedure(sys::Window window, uint32_t message,
                                                 uintptr_t wparam, intptr_t lparam) {
  auto* session_end = static_cast<SessionEnd*>(sys::get_window_user_data(window));
  if (session_end == nullptr) return sys::def_window_proc(window, message, wparam, lparam);
  switch (message) {
    case sys::wm_queryendsession:
      // Nothing of ours stands in the way; the program answers for itself.
      return 1;
    case sys::wm_endsession:
      // wparam FALSE: the session goes on after all.
      if (wparam == 0) return 0;
      // After this answer the system may end the process at any moment, and with it (by the
      // job's last handle) a child that still runs: the child is given its time first, and
      // the job is closed only by the process's end.
      session_end->end_of_session(session_end->context);
      return 0;
    default:
      return sys::def_window_proc(window, message, wparam, lparam);
  }
}

}  // namespace launcher
