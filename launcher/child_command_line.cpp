#include "launcher/child_command_line.h"

#include <cstdint>

#include "diagnostics/fatal.h"
#include "launcher/child_command_line_internal.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

namespace {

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

// The end of the text is carried along so that a line of 32K units is built in linear time.
// A unit that finds no room is not written and marks the line as overflowed; every later
// unit is dropped, and the caller decides what an overflow means.
struct LineEnd {
  char16_t* buffer;
  size_t capacity;
  size_t length;
  bool overflowed;
};

void put(LineEnd& line, char16_t unit) {
  if (line.overflowed || line.length + 1 >= line.capacity) {
    line.overflowed = true;
    return;
  }
  line.buffer[line.length++] = unit;
  line.buffer[line.length] = 0;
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

void append_quoted_argument(char16_t* buffer, const char16_t* argument, size_t capacity) {
  LineEnd line = {buffer, capacity, text::wide_length(buffer), false};
  put_argument(line, argument);
  if (line.overflowed) diagnostics::abort_process();
}

bool build_child_command_line(ChildCommandLine& child, OwnPath& own, int32_t count,
                              char16_t* const* arguments) {
  char16_t* buffer = child.line;
  buffer[0] = 0;
  LineEnd line = {buffer, child_command_line_limit, 0, false};
  // The child's first argument is our file name alone: CreateProcessW is given the full path
  // as the application name and starts the file by it, so the line need not repeat it, and
  // a line that reached us from a short name and a deep directory still fits. The child
  // hands run_code its own full path as argv[0] in its place. A file name holds no backslash
  // and no double quote, so the one quoting rule gives the text that the C runtime's
  // different rule for the program name reads back too: the name as it is, or in quotes
  // when it holds a blank. The other arguments are the ones our own C runtime read:
  // splitting the command line again with other rules (the shell's treat runs of quotes
  // differently) would let one argument become several.
  put_argument(line, text::last_component(own_path_to_start(own)));
  for (int32_t i = 1; i < count; ++i) {
    put(line, u' ');
    put_argument(line, arguments[i]);
  }
  if (line.overflowed) {
    buffer[0] = 0;
    return false;
  }
  return true;
}

}  // namespace launcher
