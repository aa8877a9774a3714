#include "paths/environment.h"

#include "diagnostics/fatal.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace paths {

namespace {

// Scratch space of one call each: emptied before every use, so nothing carries over.
char16_t name_buffer[variable_name_capacity];
char16_t value_buffer[variable_value_capacity];

// mbstowcs of one byte in the "C" locale, which the launcher never changes: the Windows
// runtime maps every byte to the code unit of the same value, so no byte fails to convert.
char16_t widen_byte(char byte) { return static_cast<char16_t>(static_cast<unsigned char>(byte)); }

const char16_t* widened_name(const char* name) {
  name_buffer[0] = 0;
  append_narrow_to_wide(name_buffer, name, variable_name_capacity);
  return name_buffer;
}

}  // namespace

char16_t* env_read(const char16_t* name) {
  value_buffer[0] = 0;
  uint32_t stored = sys::get_environment_variable(name, value_buffer, variable_value_capacity);
  // 0 is both "unset" and "empty"; a result past the size is the size a longer value needs.
  if (stored == 0 || stored > variable_value_capacity) return nullptr;
  return duplicate_wide(value_buffer);
}

char16_t* env_read_narrow(const char* name) { return env_read(widened_name(name)); }

void env_write_narrow(const char* name, const char16_t* value) {
  sys::set_environment_variable(widened_name(name), value);
}

void append_narrow_to_wide(char16_t* buffer, const char* text, size_t capacity) {
  size_t length = wide_length(buffer);
  for (; *text != '\0'; ++text) {
    if (length + 2 > capacity) diagnostics::abort_process();
    buffer[length++] = widen_byte(*text);
    buffer[length] = 0;
  }
}

}  // namespace paths
