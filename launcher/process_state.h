// Everything a launcher process keeps from one call to the next, in one place. The system
// gives each process a fresh one; a host process that runs many launcher lifetimes (the unit
// tests, the fuzz targets) puts it back with one call.
//
// Buffers that are only scratch for a single call, rewritten before every read, stay with
// their code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "launcher/child_command_line.h"
#include "launcher/run_token.h"
#include "launcher/run_values.h"
#include "payload/extraction.h"
#include "payload/reader.h"
#include "platform/system.h"

namespace launcher {

constexpr size_t own_path_capacity = 4097;
constexpr size_t unpack_directory_capacity = 4096;

struct ProcessState {
  // The runtime's argument count and vector, taken once at the start: the child hands them
  // to run_code unchanged, the parent quotes them for the child and publishes the first.
  int32_t argument_count = 0;
  char16_t** argument_vector = nullptr;

  // Role detection. The process id that VORLEX_ONEFILE_PARENT named when the child role was
  // chosen; and why a live process named there could not be examined (its access was denied,
  // or its image path could not be read), 0 when role detection decided either way.
  uint32_t parent_process_id = 0;
  uint32_t unexaminable_parent_error = 0;

  // Which per-run values the expansion draws afresh (launcher/run_values.h).
  FreshRunValues fresh_run_values;

  // The executable's own path, as the system reports it and in resolved form: empty until
  // first asked for, or while it cannot be had; once filled, never changed.
  char16_t own_path[own_path_capacity] = {};
  char16_t resolved_own_path[own_path_capacity] = {};

  // The parent's handle to its own executable, held until the child has been created, and
  // the identity of the file it holds (launcher/executable_pin.cpp); null when not held.
  sys::Handle executable_pin = nullptr;
  sys::FileIdentity executable_identity = {};

  // The unpack directory: expanded from the configured spec, made absolute, then fixed. The
  // console control handler's cleanup reads it on its own thread, and may remove it only
  // once the flag is set, which is done before the first entry is read.
  char16_t unpack_directory[unpack_directory_capacity] = {};
  std::atomic<bool> unpack_directory_in_use{false};

  payload::Reader reader;
  payload::Extraction extraction;

  // The child's command line: writable memory of our own, as CreateProcessW needs it.
  char16_t child_command_line[child_command_line_capacity] = {};

  // Shared with the console control handler (launcher/supervision.cpp says how).
  std::atomic<sys::Handle> child_process{nullptr};
  std::atomic<bool> console_event_seen{false};

  // The run token (launcher/run_token.cpp): its name and its end mark's, the parent's
  // handle, and the verdict that the first cleanup leaves for the other thread's.
  char16_t run_token_name[run_token_name_capacity] = {};
  char16_t run_ending_name[run_token_name_capacity] = {};
  std::atomic<sys::Handle> parent_token{nullptr};
  bool run_token_created = false;
  std::atomic<int> run_token_verdict{0};
  // Whether this run wrote its directory's mark (launcher/run_mark.h), read by either
  // thread's cleanup.
  std::atomic<bool> run_mark_written{false};

  // The sweep's thread, and the parent's request that it stop.
  sys::Handle sweep_thread = nullptr;
  std::atomic<bool> sweep_stop_requested{false};

  // The child's open unpack directory and program DLL between their check and the load;
  // null when not held.
  sys::Handle checked_directory = nullptr;
  sys::Handle checked_dll = nullptr;
};

ProcessState& process_state();

// Back to the state a start finds, giving back what the last lifetime left allocated (the
// decoder, its buffer, the directory cache). Handles are the system's to close.
void reset_process_state();

}  // namespace launcher
