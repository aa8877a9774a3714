// The child's command line: the launcher's own arguments, re-quoted behind its full path so
// that the child's C runtime splits them back into the same arguments.
#pragma once

#include <cstddef>

namespace launcher {

constexpr size_t child_command_line_capacity = 32768;
constexpr size_t module_file_name_capacity = 4096;

// The launcher's own path as GetModuleFileNameW reports it, filled on first use; aborts when
// the call fails or the path does not fit.
const char16_t* module_file_name();

char16_t* build_child_command_line();

// Appends argument to buffer in the form the Windows argument parser reads back unchanged;
// aborts when it does not fit.
void append_quoted_argument(char16_t* buffer, const char16_t* argument, size_t capacity);

// For the tests, which run many launcher starts in one process: back to the state at start.
void reset_child_command_line_for_tests();

}  // namespace launcher
