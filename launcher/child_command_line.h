// The child's command line: the launcher's own arguments, re-quoted behind its file name so
// that the child's C runtime splits them back into the same arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/own_path.h"

namespace launcher {

constexpr size_t child_command_line_capacity = 32768;
// What CreateProcessW takes: 32,767 units, the terminator included.
constexpr size_t child_command_line_limit = 32767;

// Writable memory of our own, as CreateProcessW needs it; the main thread's alone.
struct ChildCommandLine {
  char16_t line[child_command_line_capacity] = {};
};

// Builds the child's command line: the file name of the own path to start
// (launcher/own_path.h), then arguments[1..count-1] (the C runtime's own __wargv), each quoted
// so that the child's runtime reads it back unchanged.
// False, with the line left empty, when it would not fit what CreateProcessW takes.
bool build_child_command_line(ChildCommandLine& child, OwnPath& own, int32_t count,
                              char16_t* const* arguments);

}  // namespace launcher
