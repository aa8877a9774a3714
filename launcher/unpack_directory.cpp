#include "launcher/unpack_directory.h"

#include "diagnostics/fatal.h"
#include "format/spec_slot.h"
#include "launcher/run_values.h"
#include "paths/spec_expansion.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

void expand_unpack_directory(UnpackDirectory& unpack, OwnPath& own, FreshRunValues& fresh) {
  const char16_t* spec = paths::configured_unpack_spec(unpack.spec);
  char16_t* directory = unpack.path;
  bool expanded = paths::expand_runtime_spec(directory, spec, unpack_directory_capacity,
                                             {own_path_of, &own}, {run_value_of, &fresh});
  // The normalisation runs on whatever the expansion left, before its result is looked at.
  // An expansion that failed before writing anything (no temp directory) left nothing that
  // has an absolute form: it is reported as it is rather than ending without a word.
  if (expanded || directory[0] != 0) normalize_unpack_directory(unpack);
  if (!expanded) diagnostics::fatal_spec_expansion(spec);
}

void normalize_unpack_directory(UnpackDirectory& unpack) {
  char16_t* directory = unpack.path;
  char16_t full_path[unpack_directory_capacity];
  uint32_t length = sys::get_full_path_name(directory, unpack_directory_capacity, full_path);
  if (length == 0 || length >= unpack_directory_capacity) diagnostics::abort_process();
  text::copy_bounded(directory, full_path, unpack_directory_capacity);
}

// Release and acquire: the handler's thread, once it sees the flag, sees the directory path
// that was fixed before it was set.
void mark_unpack_directory_in_use(UnpackDirectory& directory) {
  directory.in_use.store(true, std::memory_order_release);
}

bool unpack_directory_in_use(const UnpackDirectory& directory) {
  return directory.in_use.load(std::memory_order_acquire);
}

}  // namespace launcher
