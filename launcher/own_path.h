// The launcher's own executable path, read once per process: as GetModuleFileNameW reports it,
// and in resolved form (final path, prefix taken off, directory part in short form), the form
// in which two names of one file compare equal.
#pragma once

#include <cstddef>

namespace launcher {

constexpr size_t own_path_capacity = 4097;

// Each path is empty until first asked for, or while it cannot be had; once filled, never
// changed. Filled on the main thread before the child starts; no other thread reads it.
struct OwnPath {
  char16_t reported[own_path_capacity] = {};
  char16_t resolved[own_path_capacity] = {};
};

// The child's start takes the own path in a buffer of this many units, terminator included.
constexpr size_t start_path_capacity = 4096;

// The path as the system reports it; empty when it cannot be had in full (a path cut to fit
// the buffer names another file). An empty result is asked for again by the next call.
const char16_t* own_path(OwnPath& own);

// The same path for starting the child, which must start this very file: ends the process
// when it cannot be had, or does not fit start_path_capacity.
const char16_t* own_path_to_start(OwnPath& own);

// The resolved form, computed once from own_path().
const char16_t* resolved_own_path(OwnPath& own);

// Where the unpack directory's expansion asks for the path ({PROGRAM_DIR}), with own as the
// context (an OwnPath).
const char16_t* own_path_of(void* own);

}  // namespace launcher
