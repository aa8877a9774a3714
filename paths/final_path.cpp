#include "paths/final_path.h"

#include "diagnostics/fatal.h"
#include "paths/long_path.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace paths {

namespace {

// Frees the heap copies of shorten_directory_part before an overflow ends the process.
[[noreturn]] void abort_freeing(void* first, void* second) {
  sys::crt_free(first);
  sys::crt_free(second);
  diagnostics::abort_process();
}

}  // namespace

void resolve_final_path(char16_t* path, size_t capacity) {
  // No access rights and every share mode: the executable may be open anywhere.
  sys::Handle file = sys::create_file(
      path, 0, sys::file_share_read | sys::file_share_write | sys::file_share_delete,
      sys::open_existing, sys::file_attribute_normal);
  if (file == sys::invalid_handle) return;
  uint32_t result = sys::get_final_path_name_by_handle(file, path, static_cast<uint32_t>(capacity));
  sys::close_handle(file);
  if (result >= capacity) diagnostics::abort_process();
  // A result of 0 wrote nothing: the path as given goes on to the prefix step.
  strip_long_form_prefix(path, capacity);
}

void shorten_directory_part(char16_t* path, size_t capacity) {
  size_t length = text::wide_length(path);
  char16_t* backslash = text::find_last_backslash(path);
  size_t last_backslash = backslash != nullptr ? static_cast<size_t>(backslash - path) : length;
  // Without a backslash the whole path is the directory part and nothing is put back.
  char16_t* last_component = nullptr;
  if (last_backslash < length) {
    last_component = text::duplicate_wide(path + last_backslash + 1);
    if (last_component == nullptr) diagnostics::abort_process();
    path[last_backslash] = 0;
  }

  uint32_t needed = sys::get_short_path_name(path, nullptr, 0);
  if (needed != 0) {
    auto* short_form = static_cast<char16_t*>(
        sys::crt_malloc((static_cast<size_t>(needed) + 1) * sizeof(char16_t)));
    if (short_form == nullptr) abort_freeing(last_component, nullptr);
    short_form[0] = 0;
    short_form[needed] = 0;
    uint32_t written = sys::get_short_path_name(path, short_form, needed);
    if (written > needed) abort_freeing(short_form, last_component);
    // 0 here means the directory vanished after the first call: its buffer holds no text,
    // and the directory part stays as it was, as when it has no short form at all.
    if (written != 0) {
      if (text::wide_length(short_form) + 1 > capacity) abort_freeing(short_form, last_component);
      text::copy_bounded(path, short_form, capacity);
    }
    sys::crt_free(short_form);
  }

  if (last_component != nullptr) {
    if (text::wide_length(path) + 1 + text::wide_length(last_component) + 1 > capacity) {
      abort_freeing(last_component, nullptr);
    }
    text::append_unit(path, u'\\', capacity);
    text::append_text(path, last_component, capacity);
    sys::crt_free(last_component);
  }
}

}  // namespace paths
