#include "launcher/executable_pin.h"

#include "diagnostics/fatal.h"
#include "platform/system.h"

namespace launcher {

namespace {

bool same_file(const sys::FileIdentity& a, const sys::FileIdentity& b) {
  return a.volume_serial_number == b.volume_serial_number && a.file_index == b.file_index;
}

}  // namespace

// Sharing is checked only between opens that hold data access (reading, writing, appending,
// executing or DELETE); an open with attributes alone neither is refused nor refuses anyone.
// Execute access counts as reading, and it is the one access this start has proved it has:
// the system needed it to map the image, while an execute-only ACL may deny reading. Shared
// for reading alone, the handle makes every rename and delete (both need DELETE access) and
// every open for writing fail with a sharing violation for as long as it is held.
//
// CreateProcessW opens the image for execute with share read and delete. That open only
// reads, which ours shares; ours only reads, which that one shares: neither refuses the
// other. Any number of starts of one executable at once, and the program starting it again,
// get along the same way.
//
// When this open fails, an error is the right ending, not a start without the handle. An
// antivirus or indexer that holds the file open to read it, with share read or more, does
// not conflict with an open that only reads either. What does conflict is an open that does
// not share reading, which would make the child's start fail all the same; an open for
// writing, which the running image already rules out; or an open with DELETE access, which
// is exactly the holder that could rename the file under the child.
void pin_own_executable(ExecutablePin& pin, OwnPath& own) {
  sys::Handle file =
      sys::create_file(own_path_to_start(own), sys::file_execute | sys::file_read_attributes,
                       sys::file_share_read, sys::open_existing, 0);
  if (file == sys::invalid_handle) {
    diagnostics::fatal_system_error(diagnostics::msg_executable_not_held, sys::get_last_error());
  }
  if (!sys::get_file_identity(file, &pin.identity)) {
    uint32_t error = sys::get_last_error();
    sys::close_handle(file);
    diagnostics::fatal_system_error(diagnostics::msg_executable_not_held, error);
  }
  pin.file = file;
}

// Attributes alone and every share mode: this open must succeed whoever else holds the
// file, and says only which file the name leads to now, as CreateProcessW will follow it.
bool own_path_names_pinned_executable(const ExecutablePin& pin, OwnPath& own) {
  if (pin.file == nullptr) return false;
  sys::Handle file = sys::create_file(
      own_path_to_start(own), sys::file_read_attributes,
      sys::file_share_read | sys::file_share_write | sys::file_share_delete, sys::open_existing, 0);
  if (file == sys::invalid_handle) return false;
  sys::FileIdentity now = {};
  bool same = sys::get_file_identity(file, &now) && same_file(now, pin.identity);
  sys::close_handle(file);
  return same;
}

void release_own_executable_pin(ExecutablePin& pin) {
  if (pin.file == nullptr) return;
  sys::close_handle(pin.file);
  pin.file = nullptr;
}

}  // namespace launcher
