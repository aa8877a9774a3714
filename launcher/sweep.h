// The sweep: removing run directories of this launcher that no live run holds, left behind
// by runs that could not clean up (killed hard, a crash, a power cut), and directories that a
// parent left to a re-entered instance that has ended since.
//
// It looks only in the directory that holds the own unpack directory, and only at run
// directories that carry this launcher's mark (launcher/run_mark.h): a mark of ours, owned by
// the user and holding exactly the text that names the directory's token, beside a plain
// directory (no link or junction) whose name the configured spec's last component produces,
// with the same owner and DACL as our own run directory, the mark older than a minute, whose
// run token is gone (the name's absence is the only sign that counts: anything undecidable is
// left alone). It removes them with the cleanup's own walk, then their marks. A folder
// without a mark is never touched, whatever its name. Bounded in marks and time, silent, and
// it never touches the exit code.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/system.h"

namespace launcher {

// Whether a directory name is one that the spec component `pattern` (the spec's last path
// component, with its tokens) produces, read as the expansion reads it: literal text exactly,
// each per-run token a run of its values' class and length (format/spec_language.h).
bool run_directory_name_matches(const char16_t* pattern, const char16_t* name);

// The sweep's thread gets this as its argument. own_directory is set before the thread
// starts and fixed from then on; thread is the main thread's alone; stop_requested is set by
// the main thread and read by the sweep's.
struct Sweep {
  const char16_t* own_directory = nullptr;
  sys::Handle thread = nullptr;
  std::atomic<bool> stop_requested{false};
};

// Parent role, once the child runs: the sweep of the directory that holds own_directory (our
// own unpack directory) on a thread of its own, so that it never delays the child's start
// nor the wait for it.
void start_sweep(Sweep& sweep, const char16_t* own_directory);
// Parent role, after the cleanup: asks the sweep to stop and gives it a moment to finish
// the directory it is at, so that the process does not end in the middle of a system call.
void finish_sweep(Sweep& sweep);

// The sweep itself, on the calling thread, beside own_directory until stop is requested.
void sweep_run_directories(const char16_t* own_directory, const std::atomic<bool>& stop);

}  // namespace launcher
