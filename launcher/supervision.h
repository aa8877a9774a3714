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
#include "launcher/sweep.h"
#include "launcher/unpack_directory.h"
#include "platform/system.h"

namespace launcher {

// The parent's run as the child's start and both threads' cleanup see it.
struct Supervision {
  // The parts owned beside this one that the start and the cleanup reach: set once at the
  // start, before the console control handler is installed, and never changed. The handler's
  // thread reads only unpack_directory, run_token and run_mark, each as its own struct says.
  OwnPath* own_path = nullptr;
  ExecutablePin* executable_pin = nullptr;
  ChildCommandLine* child_command_line = nullptr;
  UnpackDirectory* unpack_directory = nullptr;
  RunToken* run_token = nullptr;
  RunMark* run_mark = nullptr;
  Sweep* sweep = nullptr;
  Cache* cache = nullptr;  // the main thread's alone

  // Shared with the console control handler (supervision.cpp says how).
  std::atomic<sys::Handle> child_process{nullptr};
  std::atomic<bool> console_event_seen{false};
};

// Starts the child, waits for it, cleans up; returns the child's exit code (1 when it cannot
// be read).
uint32_t run_child_process(Supervision& supervision);
void cleanup(Supervision& supervision);

// What the console control handler works on: set once, before the handler is installed.
void set_signal_handler_supervision(Supervision& supervision);
// The console control handler: Ctrl+C, Ctrl+Break, close, logoff and shutdown run cleanup;
// every event is then left to the next handler (the result is always FALSE).
int SYS_WINAPI signal_handler(uint32_t event);

}  // namespace launcher
