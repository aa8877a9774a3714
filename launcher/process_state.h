// The one state of a launcher process, owned by launcher_main, which hands each module its own
// part; no module reaches the whole. The system gives each process a fresh one; a host
// process that runs many launcher lifetimes (the unit tests, the fuzz targets) puts it back
// with one call.
//
// Threads: the child has one. The parent's main thread makes and fills everything; the
// console control handler's thread and the sweep's read only what Supervision and Sweep say.
#pragma once

#include <cstdint>

#include "launcher/cache.h"
#include "launcher/child_command_line.h"
#include "launcher/executable_pin.h"
#include "launcher/own_path.h"
#include "launcher/run_mark.h"
#include "launcher/run_token.h"
#include "launcher/run_values.h"
#include "launcher/supervision.h"
#include "launcher/sweep.h"
#include "launcher/unpack_check.h"
#include "launcher/unpack_directory.h"
#include "payload/extraction.h"
#include "payload/reader.h"

namespace launcher {

// Role detection's findings. The process id that VORLEX_ONEFILE_PARENT named when the child
// role was chosen; and why a live process named there could not be examined (its access was
// denied, or its image path could not be read), 0 when role detection decided either way.
struct RoleDetection {
  uint32_t parent_process_id = 0;
  uint32_t unexaminable_parent_error = 0;
};

struct ProcessState {
  // The runtime's argument count and vector, taken once at the start: the child hands them
  // to run_code with its own full path first, the parent quotes them for the child and
  // publishes the first.
  int32_t argument_count = 0;
  char16_t** argument_vector = nullptr;

  RoleDetection role;
  OwnPath own_path;
  FreshRunValues fresh_run_values;
  ExecutablePin executable_pin;
  UnpackDirectory unpack_directory;
  payload::Reader reader;
  payload::Extraction extraction;
  ChildCommandLine child_command_line;
  RunToken run_token;
  RunMark run_mark;
  Sweep sweep;
  UnpackCheck unpack_check;
  Cache cache;
  Supervision supervision;
};

ProcessState& process_state();

// Points the supervision at the parts it reaches. At run time, not in the initializer: the
// state must be all zeros at load time, or its buffers would move from .bss into the
// executable.
void connect_supervision(ProcessState& state);

// Back to the state a start finds, giving back what the last lifetime left allocated (the
// decoder, its buffer, the directory cache). Handles are the system's to close.
void reset_process_state();

}  // namespace launcher
