// Starting and waiting for the child, removing the unpack directory, and the console control
// handler that removes it when the parent is interrupted.
#pragma once

#include <cstdint>

#include "platform/system.h"

namespace launcher {

// Starts the child, waits for it, cleans up; returns the child's exit code (1 when it cannot
// be read).
uint32_t run_child_process();

void cleanup();

// The console control handler: Ctrl+C, Ctrl+Break, close, logoff and shutdown run cleanup;
// every event is then left to the next handler (the result is always FALSE).
int SYS_WINAPI signal_handler(uint32_t event);

}  // namespace launcher
