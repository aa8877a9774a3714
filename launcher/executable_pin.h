// The parent holds its own executable from before anything is unpacked until the child has
// been created, and starts the child only if its path still names that very file. Without
// this, anyone who may rename the executable and create a file beside it could, once the
// user has started (and perhaps checked) the real one, put a program of his own in its
// place, and the child, started by path, would be his program, run with the run's
// environment.
#pragma once

#include "launcher/own_path.h"
#include "platform/system.h"

namespace launcher {

// The held handle and the identity of the file it holds; null when nothing is held. The main
// thread's alone.
struct ExecutablePin {
  sys::Handle file = nullptr;
  sys::FileIdentity identity = {};
};

// Opens the path the child will be started by, so that no one can rename, delete or write
// the file while the handle is held, and keeps its identity. Ends the process with a message
// when it cannot be held: see executable_pin.cpp for why that is safe to demand.
void pin_own_executable(ExecutablePin& pin, OwnPath& own);

// Whether the path the child is started by still names the held file. False when the path
// cannot be opened, or when nothing is held.
bool own_path_names_pinned_executable(const ExecutablePin& pin, OwnPath& own);

// Closes the held handle (nothing when none is held).
void release_own_executable_pin(ExecutablePin& pin);

}  // namespace launcher
