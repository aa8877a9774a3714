// The child's command line: the launcher's own arguments, re-quoted behind its full path so
// that the child's C runtime splits them back into the same arguments.
#pragma once

#include <cstddef>
#include <cstdint>

namespace launcher {

constexpr size_t child_command_line_capacity = 32768;
// What CreateProcessW takes: 32,767 units, the terminator included.
constexpr size_t child_command_line_limit = 32767;
constexpr size_t module_file_name_capacity = 4096;

// The launcher's own path as GetModuleFileNameW reports it, filled on first use; aborts when
// the call fails or the path does not fit.
const char16_t* module_file_name();

// Builds the child's command line: the full module path, then arguments[1..count-1] (the C
// runtime's own __wargv), each quoted so that the child's runtime reads it back unchanged.
// False, with the line left empty, when it would not fit what CreateProcessW takes.
bool build_child_command_line(int32_t count, char16_t* const* arguments);

// The line the last build_child_command_line made (writable, as CreateProcessW needs it).
char16_t* child_command_line();

// Appends argument to buffer in the form the Windows argument parser reads back unchanged;
// aborts when it does not fit.
void append_quoted_argument(char16_t* buffer, const char16_t* argument, size_t capacity);

// For the tests, which run many launcher starts in one process: back to the state at start.
void reset_child_command_line_for_tests();

}  // namespace launcher
