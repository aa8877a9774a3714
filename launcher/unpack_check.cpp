#include "launcher/unpack_check.h"

#include <cstddef>

#include "paths/long_path.h"
#include "payload/owner_only_descriptor.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

namespace {

using paths::long_path_capacity;

// Opens the path as itself (a link is not followed) and reads its resolved path; the error
// code of the failing call, or 0.
//
// The handle holds the file or directory in place until the DLL is loaded, and only an open
// with data access does that: the system checks sharing only between opens that hold read
// or write data, execute or DELETE access (MS-FSA 2.1.5.1.2.2), so a handle with no more
// than READ_CONTROL and attribute rights would let anyone open it for writing or rename it
// meanwhile. With read data (for a directory, listing) and no write or delete sharing, an
// open for writing, appending or DELETE (which a rename needs) fails with a sharing
// violation, and so does this open while someone else holds it for writing or deleting. The
// loader's own open of the DLL asks for execute and read data, sharing read and delete:
// that shares reading with this handle and asks for nothing it refuses, so it succeeds.
uint32_t open_as_itself(const char16_t* path, uint32_t share, sys::Handle* handle,
                        char16_t* resolved) {
  *handle = sys::create_file(
      path, sys::file_read_data | sys::read_control | sys::file_read_attributes, share,
      sys::open_existing, sys::file_flag_backup_semantics | sys::file_flag_open_reparse_point);
  if (*handle == sys::invalid_handle) return sys::get_last_error();
  uint32_t length = sys::get_final_path_name_by_handle(*handle, resolved, long_path_capacity);
  if (length == 0 || length >= long_path_capacity) {
    uint32_t error = sys::get_last_error();
    return error != 0 ? error : sys::error_access_denied;
  }
  return 0;
}

bool owned_by_us_alone(UnpackCheck& check, sys::Handle handle, const uint8_t* sid,
                       uint32_t sid_length) {
  uint32_t length =
      sys::get_file_security(handle, check.security, payload::reported_descriptor_capacity);
  return length != 0 && length <= payload::reported_descriptor_capacity &&
         payload::keeps_others_out(check.security, length, sid, sid_length);
}

uint32_t check_directory_and_dll(UnpackCheck& check, const char16_t* directory,
                                 const char16_t* dll) {
  sys::Handle& checked_directory = check.checked_directory;
  sys::Handle& checked_dll = check.checked_dll;
  char16_t* path = check.path;
  uint8_t sid[payload::sid_capacity];
  uint32_t sid_length = 0;
  if (!sys::get_current_user_sid(sid, sizeof sid, &sid_length)) return sys::get_last_error();

  // The directory: no link as the listing of its parent shows it (Wine shows a directory
  // link only there), none as its handle shows it (Windows), and ours.
  if (!paths::to_long_form(directory, path)) return sys::error_access_denied;
  sys::FindData found;
  sys::Handle search = sys::find_first_file(path, &found);
  if (search == sys::invalid_handle) return sys::get_last_error();
  sys::find_close(search);
  if ((found.attributes & sys::file_attribute_reparse_point) != 0) return sys::error_access_denied;
  if (uint32_t error = open_as_itself(path, sys::file_share_read | sys::file_share_write,
                                      &checked_directory, check.directory_resolved)) {
    return error;
  }
  uint32_t attributes = sys::get_file_attributes_by_handle(checked_directory);
  if (attributes == sys::invalid_file_attributes) return sys::get_last_error();
  if ((attributes & sys::file_attribute_directory) == 0 ||
      (attributes & sys::file_attribute_reparse_point) != 0 ||
      !owned_by_us_alone(check, checked_directory, sid, sid_length)) {
    return sys::error_access_denied;
  }

  // The DLL: a regular file whose resolved path lies inside the directory's resolved path,
  // by the same relative name (under Wine a file link shows as a plain file, but its handle
  // resolves to its target), and ours.
  const size_t directory_length = text::wide_length(directory);
  if (text::wide_compare_n(dll, directory, directory_length) != 0 ||
      dll[directory_length] != u'\\') {
    return sys::error_access_denied;
  }
  if (!paths::to_long_form(dll, path)) return sys::error_access_denied;
  if (uint32_t error =
          open_as_itself(path, sys::file_share_read, &checked_dll, check.dll_resolved)) {
    return error;
  }
  attributes = sys::get_file_attributes_by_handle(checked_dll);
  if (attributes == sys::invalid_file_attributes) return sys::get_last_error();
  const char16_t* directory_resolved = check.directory_resolved;
  const char16_t* dll_resolved = check.dll_resolved;
  const size_t resolved_length = text::wide_length(directory_resolved);
  if ((attributes & (sys::file_attribute_directory | sys::file_attribute_reparse_point)) != 0 ||
      text::wide_compare_n(dll_resolved, directory_resolved, resolved_length) != 0 ||
      !text::wide_equal(dll_resolved + resolved_length, dll + directory_length) ||
      !owned_by_us_alone(check, checked_dll, sid, sid_length)) {
    return sys::error_access_denied;
  }
  return 0;
}

// A failed open leaves the invalid handle behind, which is not held either.
void release(sys::Handle& held) {
  if (held != nullptr && held != sys::invalid_handle) sys::close_handle(held);
  held = nullptr;
}

}  // namespace

uint32_t check_unpack_directory_for_load(UnpackCheck& unpack_check,
                                         const char16_t* unpack_directory,
                                         const char16_t* program_dll) {
  uint32_t error = check_directory_and_dll(unpack_check, unpack_directory, program_dll);
  if (error != 0) release_checked_unpack_directory(unpack_check);
  return error;
}

void release_checked_unpack_directory(UnpackCheck& check) {
  release(check.checked_dll);
  release(check.checked_directory);
}

}  // namespace launcher
