#include "launcher/run_mark.h"

#include "launcher/run_token.h"
#include "launcher/unpack_directory.h"
#include "payload/owner_only_descriptor.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

namespace {

constexpr const char* scheme_line = "vorlex-onefile run directory\r\n";
constexpr size_t mark_path_capacity = unpack_directory_capacity + run_mark_suffix_length;

// The mark's path for a directory, or false when it would not fit.
bool mark_path_of(const char16_t* directory, char16_t* path) {
  if (text::wide_length(directory) + run_mark_suffix_length >= mark_path_capacity) return false;
  text::copy_bounded(path, directory, mark_path_capacity);
  text::append_text(path, run_mark_suffix, mark_path_capacity);
  return true;
}

}  // namespace

size_t run_mark_content(const char16_t* directory_name, char* out) {
  char16_t token[run_token_name_capacity];
  run_token_name(directory_name, token);
  size_t length = 0;
  for (const char* c = scheme_line; *c != 0; ++c) out[length++] = *c;
  for (const char* c = "token "; *c != 0; ++c) out[length++] = *c;
  // The token's name is ASCII by construction.
  for (const char16_t* c = token; *c != 0; ++c) out[length++] = static_cast<char>(*c);
  out[length++] = '\r';
  out[length++] = '\n';
  return length;
}

void write_run_mark(RunMark& mark, const char16_t* unpack_directory) {
  char16_t path[mark_path_capacity];
  if (!mark_path_of(unpack_directory, path)) return;
  uint8_t sid[payload::sid_capacity];
  uint32_t sid_length = 0;
  if (!sys::get_current_user_sid(sid, sizeof sid, &sid_length)) return;
  uint8_t descriptor[payload::owner_only_descriptor_capacity];
  size_t descriptor_length =
      payload::build_owner_only_descriptor(sid, sid_length, descriptor, sizeof descriptor);
  if (descriptor_length == 0) return;
  // New: a mark that exists already is not ours, whoever made it.
  sys::Handle file = sys::create_file_with_descriptor(path, sys::generic_write, 0, sys::create_new,
                                                      sys::file_attribute_normal, descriptor,
                                                      static_cast<uint32_t>(descriptor_length));
  if (file == sys::invalid_handle) return;
  char content[run_mark_content_capacity];
  uint32_t length =
      static_cast<uint32_t>(run_mark_content(text::last_component(unpack_directory), content));
  uint32_t written = 0;
  bool complete = sys::write_file(file, content, length, &written) && written == length;
  sys::close_handle(file);
  // A cut mark is no mark to the sweep; it goes rather than stay as a stranger's file.
  if (!complete) {
    sys::delete_file(path);
    return;
  }
  mark.written.store(true);
}

void remove_run_mark(const RunMark& mark, const char16_t* unpack_directory) {
  if (!mark.written.load()) return;
  char16_t path[mark_path_capacity];
  if (mark_path_of(unpack_directory, path)) sys::delete_file(path);
}

bool is_our_run_mark(const char16_t* mark_path, const char16_t* directory_name, const uint8_t* sid,
                     uint32_t sid_length) {
  sys::Handle file =
      sys::create_file(mark_path, sys::generic_read | sys::read_control, sys::file_share_read,
                       sys::open_existing, sys::file_flag_open_reparse_point);
  if (file == sys::invalid_handle) return false;
  bool ours = false;
  uint32_t attributes = sys::get_file_attributes_by_handle(file);
  uint8_t security[payload::reported_descriptor_capacity];
  uint32_t security_length = 0;
  if (attributes != sys::invalid_file_attributes &&
      (attributes & (sys::file_attribute_directory | sys::file_attribute_reparse_point)) == 0) {
    security_length = sys::get_file_security(file, security, payload::reported_descriptor_capacity);
  }
  if (security_length != 0 && security_length <= payload::reported_descriptor_capacity &&
      payload::keeps_others_out(security, security_length, sid, sid_length)) {
    char expected[run_mark_content_capacity];
    size_t expected_length = run_mark_content(directory_name, expected);
    // One byte more than a mark holds, so that a longer file cannot pass for one.
    char content[run_mark_content_capacity + 1];
    uint32_t read = 0;
    if (sys::read_file(file, content, sizeof content, &read) && read == expected_length) {
      ours = true;
      for (size_t i = 0; i < expected_length; ++i) ours = ours && content[i] == expected[i];
    }
  }
  sys::close_handle(file);
  return ours;
}

}  // namespace launcher
