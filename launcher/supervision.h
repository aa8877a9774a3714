// Starting and waiting for the child, removing the unpack directory, and the console control
// handler that removes it when the parent is interrupted.
#pragma once

#include <atomic>
#include <cstdint>

#include "launcher/cache.h"
#include "launcher/child_command_line.h"
#include "launcher/executable_pin.h"
#include "launcher/own_path.h"
#include "launcher/run_mark.h"
#include "launcher/run_token.h"
#include "launcher/session_end.h"
#include "launcher/sweep.h"
#include "launcher/unpack_directory.h"
#include "platform/system.h"

namespace launcher {

// The parent's run as the child's start and every thread's cleanup see it.
struct Supervision {
  // The parts owned beside this one that the start and the cleanup reach: set once at the
  // start, before the console control handler is installed, and never changed. The handler's
  // thread and the session-end window's read only unpack_directory, run_token and run_mark,
  // each as its own struct says.
  OwnPath* own_path = nullptr;
  ExecutablePin* executable_pin = nullptr;
  ChildCommandLine* child_command_line = nullptr;
  UnpackDirectory* unpack_directory = nullptr;
  RunToken* run_token = nullptr;
  RunMark* run_mark = nullptr;
  Sweep* sweep = nullptr;
  Cache* cache = nullptr;  // the main thread's alone

  // Shared with the console control handler and the session-end window's thread
  // (supervision.cpp says how).
  std::atomic<sys::Handle> child_process{nullptr};
  std::atomic<bool> console_event_seen{false};
  std::atomic<bool> session_end_seen{false};
  // Which thread removes the unpack directory: the first to take the claim, and only it; the
  // others wait until it is done before they let the process end.
  std::atomic<bool> cleanup_claimed{false};
  std::atomic<bool> cleanup_done{false};
  // The session-end window's part: the run's cleanup within the system's limit.
  SessionEnd session_end;
};

// Starts the child, waits for it, cleans up; returns the child's exit code (1 when it cannot
// be read).
uint32_t run_child_process(Supervision& supervision);
// The main thread's cleanup, once the child has ended: removes the unpack directory, with the
// full two seconds of retries; returns once it is gone or left (by this thread or another).
void cleanup(Supervision& supervision);

// How long an ending that the system cuts short may spend: on a lingering child, then on the
// removal's retries. The system gives a console handler 5 seconds for a closed console, a
// logoff or a shutdown, and a window as long for WM_ENDSESSION, before it ends the process.
struct EndingBudget {
  uint32_t lingering_child_wait_ms;
  int delete_retries;
};
// Ctrl+C and Ctrl+Break, which the system sets no limit for: five seconds for the child, two
// for the removal's retries.
inline constexpr EndingBudget unhurried_ending = {5000, 20};
// Within the system's five seconds (supervision.cpp gives the figures).
inline constexpr EndingBudget ending_within_the_systems_limit = {3000, 10};

// The cleanup of an interrupted run, on the thread that the event came on: the child, still
// running, is given the budget's time to end and then stopped; then the unpack directory is
// removed, unless another thread's cleanup already does it (then this one waits for that).
void cleanup_before_the_end(Supervision& supervision, const EndingBudget& budget);

// What the console control handler works on: set once, before the handler is installed.
void set_signal_handler_supervision(Supervision& supervision);
// The console control handler: Ctrl+C, Ctrl+Break, close, logoff and shutdown run cleanup
// (the last three within the system's limit); every event is then left to the next handler
// (the result is always FALSE).
int SYS_WINAPI signal_handler(uint32_t event);

}  // namespace launcher
