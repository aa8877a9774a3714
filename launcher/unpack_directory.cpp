#include "launcher/unpack_directory.h"

#include "diagnostics/fatal.h"
#include "launcher/own_path.h"
#include "launcher/process_state.h"
#include "launcher/run_values.h"
#include "paths/spec_expansion.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

char16_t* unpack_directory() { return process_state().unpack_directory; }

void expand_unpack_directory() {
  const char16_t* spec = paths::configured_unpack_spec();
  char16_t* directory = unpack_directory();
  bool expanded = paths::expand_runtime_spec(directory, spec, unpack_directory_capacity,
                                             own_path, run_value);
  // The normalisation runs on whatever the expansion left, before its result is looked at.
  // An expansion that failed before writing anything (no temp directory) left nothing that
  // has an absolute form: it is reported as it is rather than ending without a word.
  if (expanded || directory[0] != 0) normalize_unpack_directory();
  if (!expanded) diagnostics::fatal_spec_expansion(spec);
}

void normalize_unpack_directory() {
  char16_t* directory = unpack_directory();
  char16_t full_path[unpack_directory_capacity];
  uint32_t length = sys::get_full_path_name(directory, unpack_directory_capacity, full_path);
  if (length == 0 || length >= unpack_directory_capacity) diagnostics::abort_process();
  text::copy_bounded(directory, full_path, unpack_directory_capacity);
}

// Release and acquire: the handler's thread, once it sees the flag, sees the directory path
// that was fixed before it was set.
void mark_unpack_directory_in_use() {
  process_state().unpack_directory_in_use.store(true, std::memory_order_release);
}

bool unpack_directory_in_use() {
  return process_state().unpack_directory_in_use.load(std::memory_order_acquire);
}

}  // namespace launcher
