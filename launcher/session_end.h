// The parent's part in the end of the user's session (logoff, shutdown, restart).
//
// A launcher of the GUI subsystem gets no console events: at the session's end the system
// sends its top-level windows WM_QUERYENDSESSION and WM_ENDSESSION, and ends it once they are
// answered (a process without a window it may end at once). So while the child runs the
// parent keeps a hidden top-level window on a thread of its own: it agrees to the session's
// end, and on WM_ENDSESSION runs what the supervision gave it (wait for the child within the
// system's limit, remove the unpack directory) and only then answers. The parent also asks to
// be ended after the program, so that the child's own WM_ENDSESSION (its chance to save)
// comes first.
#pragma once

#include <cstdint>

#include "platform/system.h"

namespace launcher {

// The level the parent asks to be shut down at: the lowest of the applications' range
// (0x100-0x3FF; the default is 0x280, and higher levels are ended first), so that the
// system ends the packaged program first, whatever level of that range the program has
// chosen for itself. Below it lies only the system's own range.
constexpr uint32_t parent_shutdown_level = 0x100;

// What the window does at the session's end: set by the supervision before the window's
// thread starts, and never changed. end_of_session returns once the run is cleaned up.
struct SessionEnd {
  void (*end_of_session)(void* context) = nullptr;
  void* context = nullptr;
};

// Parent role, once the child runs: starts the window's thread. A thread, a window or user32
// that cannot be had changes nothing else: the run goes on as it would without, silently.
void start_session_end_window(SessionEnd& session_end);

// The window's thread: user32, the shutdown level, the window and its message loop. The
// argument is the SessionEnd.
uint32_t SYS_WINAPI session_end_thread(void* session_end);

// The window's procedure: TRUE to WM_QUERYENDSESSION; for WM_ENDSESSION with wparam TRUE,
// end_of_session before it returns 0; anything else to DefWindowProcW.
intptr_t SYS_WINAPI session_end_window_procedure(sys::Window window, uint32_t message,
                                                 uintptr_t wparam, intptr_t lparam);

}  // namespace launcher
