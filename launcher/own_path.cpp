#include "launcher/own_path.h"

#include "diagnostics/fatal.h"
#include "paths/final_path.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

const char16_t* own_path(OwnPath& own) {
  char16_t* path = own.reported;
  if (path[0] != 0) return path;
  // A failed call leaves the path empty, and the next call starts over. A result equal to the
  // room is a path cut to fit, which names another file: it is emptied and treated as the
  // failure it is.
  if (sys::get_module_file_name(path, own_path_capacity) >= own_path_capacity) path[0] = 0;
  return path;
}

const char16_t* own_path_to_start(OwnPath& own) {
  const char16_t* path = own_path(own);
  if (path[0] == 0 || text::wide_length(path) >= start_path_capacity) {
    diagnostics::abort_process();
  }
  return path;
}

const char16_t* resolved_own_path(OwnPath& own) {
  char16_t* resolved = own.resolved;
  if (resolved[0] != 0) return resolved;
  text::copy_bounded(resolved, own_path(own), own_path_capacity);
  paths::resolve_final_path(resolved, own_path_capacity);
  paths::shorten_directory_part(resolved, own_path_capacity);
  return resolved;
}

const char16_t* own_path_of(void* own) { return own_path(*static_cast<OwnPath*>(own)); }

}  // namespace launcher
