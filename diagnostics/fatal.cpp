#include "diagnostics/fatal.h"

#include "platform/system.h"

namespace diagnostics {

namespace {

// Room for a box's text: the longest first line (a path of 4096 units and the words around
// it) and a full reason.
constexpr size_t box_text_capacity = 4096 + 256 + reason_capacity;
constexpr size_t module_name_capacity = 4097;

// A UTF-16 text under construction that cuts off what does not fit, always terminated.
struct Appender {
  char16_t* text;
  size_t& length;
  size_t capacity;

  void unit(char16_t unit) {
    if (length + 1 >= capacity) return;
    text[length++] = unit;
    text[length] = 0;
  }
  void wide(const char16_t* more) {
    for (; *more != 0; ++more) unit(*more);
  }
  void narrow(const char* more) {
    for (; *more != 0; ++more) unit(static_cast<unsigned char>(*more));
  }
  // "%ld" of Windows' 32-bit long.
  void decimal(int32_t value) {
    char digits[12];
    size_t count = 0;
    int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) unit(u'-');
    while (count > 0) unit(static_cast<char16_t>(digits[--count]));
  }
  // An 8-bit text in the system's code page, as FormatMessageA gives it.
  void ansi(const char* more) {
    char16_t wide_text[reason_capacity];
    if (sys::ansi_to_wide(more, wide_text, reason_capacity) == 0) {
      narrow(more);
      return;
    }
    wide(wide_text);
  }
};

struct BoxText {
  char16_t text[box_text_capacity] = {};
  size_t length = 0;
  Appender append() { return {text, length, box_text_capacity}; }
};

Appender append_to(Reason& reason) { return {reason.text, reason.length, reason_capacity}; }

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

void write_reason_line(const Reason* reason) {
  if (has_text(reason)) sys::crt_fprintf_stderr("%ls\n", reason->text);
}

// The ending's lines in a box, for a process whose stream could not take them. user32 is
// loaded now and not before: a start that ends well never pays for it.
void show_box(BoxText& box, const Reason* reason) {
  sys::Module user32 = sys::load_user32();
  if (user32 == nullptr) return;
  if (has_text(reason)) {
    box.append().unit(u'\n');
    box.append().wide(reason->text);
  }
  char16_t module[module_name_capacity];
  uint32_t length = sys::get_module_file_name(module, module_name_capacity);
  const char16_t* title = u"Error";
  if (length != 0 && length < module_name_capacity) {
    title = module;
    for (const char16_t* at = module; *at != 0; ++at) {
      if (*at == u'\\') title = at + 1;
    }
  }
  sys::message_box(user32, title, box.text);
}

// The first line on its stream, or else in a box; the reason after it in either.
void show_line(bool written, BoxText& box, const Reason* reason) {
  if (written) {
    write_reason_line(reason);
  } else {
    show_box(box, reason);
  }
}

// The one line of a plain message as the box shows it.
void show_plain(bool written, const char* message) {
  if (written) return;
  BoxText box;
  box.append().narrow(message);
  show_box(box, nullptr);
}

bool write_system_error_line(const char* message, uint32_t code, const char* text) {
  // With no system text the last slot stays empty rather than printing a null pointer.
  // The code is written as Windows' 32-bit long, so 2^31 + 5 reads as -2147483643.
  return sys::crt_fprintf_stderr("%s ([Error %ld] %s)\n", message, static_cast<int32_t>(code),
                                 text != nullptr ? text : "");
}

}  // namespace

void reason_append(Reason& reason, const char16_t* text) { append_to(reason).wide(text); }

void reason_append_narrow(Reason& reason, const char* text) { append_to(reason).narrow(text); }

void reason_append_system_text(Reason& reason, uint32_t code) {
  const char* text = system_text(code);
  Appender append = append_to(reason);
  append.narrow("[Error ");
  append.decimal(static_cast<int32_t>(code));
  append.unit(u']');
  if (text != nullptr && text[0] != 0) {
    append.unit(u' ');
    append.ansi(text);
  }
}

void print_system_error(const char* message, uint32_t code) {
  write_system_error_line(message, code, system_text(code));
}

void fatal_message(const char* message) {
  show_plain(sys::crt_puts(message), message);
  sys::crt_exit(2);
}

void fatal_error_line(const char* message) {
  show_plain(sys::crt_fprintf_stderr("%s\n", message), message);
  sys::crt_exit(2);
}

void fatal_system_error(const char* message, uint32_t code, const Reason* reason) {
  const char* text = system_text(code);
  BoxText box;
  bool written = write_system_error_line(message, code, text);
  if (!written) {
    Appender append = box.append();
    append.narrow(message);
    append.narrow(" ([Error ");
    append.decimal(static_cast<int32_t>(code));
    append.narrow("] ");
    if (text != nullptr) append.ansi(text);
    append.unit(u')');
  }
  show_line(written, box, reason);
  sys::crt_exit(2);
}

void fatal_open_failed(const char16_t* path, const Reason* reason) {
  BoxText box;
  bool written = sys::crt_fprintf_stderr("Error, failed to open '%ls' for writing.\n", path);
  if (!written) {
    Appender append = box.append();
    append.narrow("Error, failed to open '");
    append.wide(path);
    append.narrow("' for writing.");
  }
  show_line(written, box, reason);
  sys::crt_exit(2);
}

void fatal_unpack_directory_exists(const char16_t* directory, const Reason* reason) {
  BoxText box;
  bool written =
      sys::crt_fprintf_stderr("Error, the unpack directory '%ls' exists already.\n", directory);
  if (!written) {
    Appender append = box.append();
    append.narrow("Error, the unpack directory '");
    append.wide(directory);
    append.narrow("' exists already.");
  }
  show_line(written, box, reason);
  sys::crt_exit(2);
}

void fatal_spec_expansion(const char16_t* spec) {
  BoxText box;
  bool written = sys::crt_fprintf_stderr("Error, couldn't runtime expand spec '%ls'.\n", spec);
  if (!written) {
    Appender append = box.append();
    append.narrow("Error, couldn't runtime expand spec '");
    append.wide(spec);
    append.narrow("'.");
  }
  show_line(written, box, nullptr);
  sys::crt_abort();
}

void abort_process() { sys::crt_abort(); }

}  // namespace diagnostics
