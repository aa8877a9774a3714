#include "launcher/child_command_line.h"

#include <cstdint>

#include "diagnostics/fatal.h"
#include "paths/wide_text.h"
#include "platform/system.h"

namespace launcher {

namespace {

// Process-wide: the command line must be writable memory of our own for CreateProcessW, and
// the module file name is shared with run_child_process, which passes it as the application.
char16_t child_command_line[child_command_line_capacity];
char16_t module_file_name_buffer[module_file_name_capacity];

// The units that make the parser end or reinterpret an argument: blank, tab, line feed,
// vertical tab and the double quote.
constexpr char16_t quote_triggers[] = u" \t\n\v\"";

bool needs_quoting(const char16_t* argument) {
  // An empty argument is quoted too: written as nothing, the child would lose it.
  if (argument[0] == 0) return true;
  for (const char16_t* p = argument; *p != 0; ++p) {
    for (const char16_t* t = quote_triggers; *t != 0; ++t) {
      if (*p == *t) return true;
    }
  }
  return false;
}

// The end of the text is carried along so that a line of 32K units is built in linear time;
// every unit still goes through the bounded append, which aborts when the room runs out.
struct LineEnd {
  char16_t* buffer;
  size_t capacity;
  size_t length;
};

void put(LineEnd& line, char16_t unit) {
  paths::append_unit(line.buffer + line.length, unit, line.capacity - line.length);
  ++line.length;
}

void put_backslashes(LineEnd& line, size_t count) {
  for (size_t i = 0; i < count; ++i) put(line, u'\\');
}

// The parser reads 2k backslashes before a quote as k backslashes and a quote that opens or
// closes, and 2k+1 as k backslashes and a literal quote; anywhere else backslashes are
// literal. So a run of k is doubled before the closing quote, doubled plus one before an
// embedded quote, and kept as it is before any other unit.
void put_quoted(LineEnd& line, const char16_t* argument) {
  put(line, u'"');
  const char16_t* p = argument;
  for (;;) {
    size_t run = 0;
    while (p[run] == u'\\') ++run;
    char16_t next = p[run];
    if (next == 0) {
      put_backslashes(line, 2 * run);
      break;
    }
    put_backslashes(line, next == u'"' ? 2 * run + 1 : run);
    put(line, next);
    p += run + 1;
  }
  put(line, u'"');
}

void put_argument(LineEnd& line, const char16_t* argument) {
  if (needs_quoting(argument)) {
    put_quoted(line, argument);
  } else {
    for (const char16_t* p = argument; *p != 0; ++p) put(line, *p);
  }
}

}  // namespace

const char16_t* module_file_name() {
  if (module_file_name_buffer[0] == 0) {
    // A result equal to the room is a path cut to fit: starting it would start another file.
    uint32_t length =
        sys::get_module_file_name(module_file_name_buffer, module_file_name_capacity);
    if (length == 0 || length >= module_file_name_capacity) diagnostics::abort_process();
  }
  return module_file_name_buffer;
}

void append_quoted_argument(char16_t* buffer, const char16_t* argument, size_t capacity) {
  LineEnd line = {buffer, capacity, paths::wide_length(buffer)};
  put_argument(line, argument);
}

char16_t* build_child_command_line() {
  int32_t count = 0;
  char16_t** arguments = sys::command_line_to_argv(sys::get_command_line(), &count);
  // The shell returns no array only when its allocation fails.
  if (arguments == nullptr) diagnostics::fatal_message(diagnostics::msg_no_memory);

  child_command_line[0] = 0;
  LineEnd line = {child_command_line, child_command_line_capacity, 0};
  // The child's first argument is always our full path, never the name the user typed, so
  // the child finds itself and its parent by the same file.
  put_argument(line, module_file_name());
  for (int32_t i = 1; i < count; ++i) {
    put(line, u' ');
    put_argument(line, arguments[i]);
  }
  return child_command_line;
}

void reset_child_command_line_for_tests() {
  child_command_line[0] = 0;
  module_file_name_buffer[0] = 0;
}

}  // namespace launcher
