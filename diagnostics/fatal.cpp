#include "diagnostics/fatal.h"

#include "platform/system.h"

namespace diagnostics {

namespace {

// Room for a box's text: the longest first line (a path of 4096 units and the words around
// it) and a full reason.
constexpr size_t box_text_capacity = 4096 + 256 + reason_capacity;
constexpr size_t module_name_capacity = 4097;

// Appends to a UTF-16 text, cutting off what does not fit; the text stays terminated.
void append_unit(char16_t* text, size_t& length, size_t capacity, char16_t unit) {
  if (length + 1 >= capacity) return;
  text[length++] = unit;
  text[length] = 0;
}

void append_wide(char16_t* text, size_t& length, size_t capacity, const char16_t* more) {
  for (; *more != 0; ++more) append_unit(text, length, capacity, *more);
}

void append_narrow(char16_t* text, size_t& length, size_t capacity, const char* more) {
  for (; *more != 0; ++more) append_unit(text, length, capacity, static_cast<unsigned char>(*more));
}

// "[Error %ld]" of Windows' 32-bit long, and the system's 8-bit text (in its code page, as
// FormatMessageA gives it) after a blank when there is one.
void append_code_and_text(char16_t* text, size_t& length, size_t capacity, uint32_t code,
                          const char* system) {
  // "[Error -2147483648]" at the longest, written from the end.
  char number[24] = "";
  char* at = number + sizeof number - 1;
  *--at = ']';
  const int32_t value = static_cast<int32_t>(code);
  int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--at = '-';
  append_narrow(text, length, capacity, "[Error ");
  append_narrow(text, length, capacity, at);
  if (system == nullptr || system[0] == 0) return;
  append_unit(text, length, capacity, u' ');
  // Converted where it lands; a text the conversion refuses is widened byte by byte.
  const uint32_t room = static_cast<uint32_t>(capacity - length);
  const uint32_t written = room > 1 ? sys::ansi_to_wide(system, text + length, room) : 0;
  if (written > 0) {
    length += written - 1;
  } else {
    append_narrow(text, length, capacity, system);
  }
}

// The system's text for the code, its trailing line breaks removed (a text of nothing but
// breaks becomes empty); null when the system has none. The system's buffer is not
// released: the process ends right after.
char* system_text(uint32_t code) {
  char* text = nullptr;
  uint32_t length =
      sys::format_message(sys::format_message_allocate_buffer | sys::format_message_ignore_inserts |
                              sys::format_message_from_system,
                          code, sys::lang_en_us, &text);
  if (length == 0) return nullptr;
  // The system's texts end in "\r\n"; the line gets exactly one line feed of our own.
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) {
    text[--length] = '\0';
  }
  return text;
}

bool has_text(const Reason* reason) { return reason != nullptr && reason->length > 0; }

// After a first line that its stream took, the reason on a line of its own (on standard
// error, where every message that has a reason goes); when the stream did not take it, both
// in a box, its first line made of the three parts (any may be empty). user32 is loaded now
// and not before: a start that ends well never pays for it.
void finish_ending(bool written, const char* before, const char16_t* middle, const char* after,
                   const Reason* reason) {
  if (written) {
    if (has_text(reason)) sys::crt_fprintf_stderr("%ls\n", reason->text);
    return;
  }
  if (!sys::load_user32()) return;
  char16_t text[box_text_capacity];
  size_t length = 0;
  text[0] = 0;
  append_narrow(text, length, box_text_capacity, before);
  append_wide(text, length, box_text_capacity, middle);
  append_narrow(text, length, box_text_capacity, after);
  if (has_text(reason)) {
    append_unit(text, length, box_text_capacity, u'\n');
    append_wide(text, length, box_text_capacity, reason->text);
  }
  char16_t module[module_name_capacity];
  const uint32_t module_length = sys::get_module_file_name(module, module_name_capacity);
  const char16_t* title = u"Error";
  if (module_length != 0 && module_length < module_name_capacity) {
    title = module;
    for (const char16_t* at = module; *at != 0; ++at) {
      if (*at == u'\\') title = at + 1;
    }
  }
  sys::message_box(title, text);
}

bool write_system_error_line(const char* message, uint32_t code, const char* text) {
  // With no system text the last slot stays empty rather than printing a null pointer.
  // The code is written as Windows' 32-bit long, so 2^31 + 5 reads as -2147483643.
  return sys::crt_fprintf_stderr("%s ([Error %ld] %s)\n", message, static_cast<int32_t>(code),
                                 text != nullptr ? text : "");
}

}  // namespace

void reason_append(Reason& reason, const char16_t* text) {
  append_wide(reason.text, reason.length, reason_capacity, text);
}

void reason_append_narrow(Reason& reason, const char* text) {
  append_narrow(reason.text, reason.length, reason_capacity, text);
}

void reason_append_system_text(Reason& reason, uint32_t code) {
  append_code_and_text(reason.text, reason.length, reason_capacity, code, system_text(code));
}

void print_system_error(const char* message, uint32_t code) {
  write_system_error_line(message, code, system_text(code));
}

void fatal_message(const char* message) {
  finish_ending(sys::crt_puts(message), message, u"", "", nullptr);
  sys::crt_exit(2);
}

void fatal_error_line(const char* message) {
  finish_ending(sys::crt_fprintf_stderr("%s\n", message), message, u"", "", nullptr);
  sys::crt_exit(2);
}

void fatal_system_error(const char* message, uint32_t code, const Reason* reason) {
  const char* text = system_text(code);
  const bool written = write_system_error_line(message, code, text);
  // " ([Error code] text)" as the box shows it.
  Reason code_part;
  reason_append_narrow(code_part, " (");
  append_code_and_text(code_part.text, code_part.length, reason_capacity, code, text);
  // An empty text keeps its blank, as the line has it.
  if (text == nullptr || text[0] == 0) reason_append_narrow(code_part, " ");
  reason_append_narrow(code_part, ")");
  finish_ending(written, message, code_part.text, "", reason);
  sys::crt_exit(2);
}

void fatal_open_failed(const char16_t* path, const Reason* reason) {
  finish_ending(sys::crt_fprintf_stderr("Error, failed to open '%ls' for writing.\n", path),
                "Error, failed to open '", path, "' for writing.", reason);
  sys::crt_exit(2);
}

void fatal_unpack_directory_exists(const char16_t* directory, const Reason* reason) {
  finish_ending(
      sys::crt_fprintf_stderr("Error, the unpack directory '%ls' exists already.\n", directory),
      "Error, the unpack directory '", directory, "' exists already.", reason);
  sys::crt_exit(2);
}

void fatal_spec_expansion(const char16_t* spec) {
  finish_ending(sys::crt_fprintf_stderr("Error, couldn't runtime expand spec '%ls'.\n", spec),
                "Error, couldn't runtime expand spec '", spec, "'.", nullptr);
  sys::crt_abort();
}

void abort_process() { sys::crt_abort(); }

}  // namespace diagnostics
