#include "paths/environment.h"

#include "diagnostics/fatal.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace paths {

namespace {

// Scratch space of one call each: emptied before every use, so nothing carries over.
char16_t name_buffer[variable_name_capacity];
char16_t value_buffer[variable_value_capacity];

const char16_t* widened_name(const char* name) {
  name_buffer[0] = 0;
  text::append_narrow_to_wide(name_buffer, name, variable_name_capacity);
  return name_buffer;
}

}  // namespace

char16_t* env_read(const char16_t* name) {
  value_buffer[0] = 0;
  uint32_t stored = sys::get_environment_variable(name, value_buffer, variable_value_capacity);
  // 0 is both "unset" and "empty"; a result past the size is the size a longer value needs.
  if (stored == 0 || stored > variable_value_capacity) return nullptr;
  return text::duplicate_wide(value_buffer);
}

char16_t* env_read_narrow(const char* name) { return env_read(widened_name(name)); }

void env_write_narrow(const char* name, const char16_t* value) {
  sys::set_environment_variable(widened_name(name), value);
}

}  // namespace paths
