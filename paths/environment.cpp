#include "paths/environment.h"

#include "diagnostics/fatal.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace paths {

namespace {

// The name in the caller's room, of variable_name_capacity units.
const char16_t* widened_name(const char* name, char16_t* wide) {
  wide[0] = 0;
  text::append_narrow_to_wide(wide, name, variable_name_capacity);
  return wide;
}

}  // namespace

char16_t* env_read(const char16_t* name) {
  // Room for the longest value, living only during this read: each read has its own, and
  // nothing carries over from one to the next. 64 KiB of the stack, which the main thread,
  // the one that reads the environment (neither the console control handler's cleanup nor
  // the sweep does), has to spare: the image reserves 2 MiB for it.
  char16_t value[variable_value_capacity];
  value[0] = 0;
  uint32_t stored = sys::get_environment_variable(name, value, variable_value_capacity);
  // 0 is both "unset" and "empty"; a result past the size is the size a longer value needs.
  if (stored == 0 || stored > variable_value_capacity) return nullptr;
  return text::duplicate_wide(value);
}

char16_t* env_read_narrow(const char* name) {
  char16_t wide[variable_name_capacity];
  return env_read(widened_name(name, wide));
}

void env_write_narrow(const char* name, const char16_t* value) {
  char16_t wide[variable_name_capacity];
  sys::set_environment_variable(widened_name(name, wide), value);
}

}  // namespace paths
