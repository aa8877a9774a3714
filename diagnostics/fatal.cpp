#include "diagnostics/fatal.h"

#include "platform/system.h"

namespace diagnostics {

void print_system_error(const char* message, uint32_t code) {
  char* text = nullptr;
  uint32_t length =
      sys::format_message(sys::format_message_allocate_buffer | sys::format_message_ignore_inserts |
                              sys::format_message_from_system,
                          code, sys::lang_en_us, &text);
  if (length > 0) {
    // The system's texts end in "\r\n"; the line gets exactly one line feed of our own.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) {
      text[--length] = '\0';
    }
  }
  // With no system text the last slot stays empty rather than printing a null pointer.
  // The code is written as Windows' 32-bit long, so 2^31 + 5 reads as -2147483643.
  sys::crt_fprintf_stderr("%s ([Error %ld] %s)\n", message, static_cast<int32_t>(code),
                          text != nullptr ? text : "");
  // The system's buffer is not released: the process ends right after.
}

void fatal_message(const char* message) {
  sys::crt_puts(message);
  sys::crt_exit(2);
}

void fatal_error_line(const char* message) {
  sys::crt_fprintf_stderr("%s\n", message);
  sys::crt_exit(2);
}

void fatal_system_error(const char* message, uint32_t code) {
  print_system_error(message, code);
  sys::crt_exit(2);
}

void fatal_open_failed(const char16_t* path) {
  sys::crt_fprintf_stderr("Error, failed to open '%ls' for writing.\n", path);
  sys::crt_exit(2);
}

void fatal_unpack_directory_exists(const char16_t* directory) {
  sys::crt_fprintf_stderr("Error, the unpack directory '%ls' exists already.\n", directory);
  sys::crt_exit(2);
}

void fatal_spec_expansion(const char16_t* spec) {
  sys::crt_fprintf_stderr("Error, couldn't runtime expand spec '%ls'.\n", spec);
  sys::crt_abort();
}

void abort_process() { sys::crt_abort(); }

}  // namespace diagnostics
