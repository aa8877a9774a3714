#include "paths/long_path.h"

#include "text/wide_text.h"

namespace paths {

namespace {

bool starts_with(const char16_t* text, const char16_t* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

}  // namespace

bool to_long_form(const char16_t* path, char16_t* out) {
  const char16_t* prefix = u"\\\\?\\";
  if (starts_with(path, u"\\\\?\\")) {
    prefix = u"";
  } else if (starts_with(path, u"\\\\")) {
    prefix = u"\\\\?\\UNC\\";
    path += 2;
  }
  out[0] = 0;
  if (text::wide_length(prefix) + text::wide_length(path) + 1 > long_path_capacity) return false;
  text::append_text(out, prefix, long_path_capacity);
  text::append_text(out, path, long_path_capacity);
  return true;
}

void strip_long_form_prefix(char16_t* path, size_t capacity) {
  if (text::wide_compare_n(path, u"\\\\?\\", 4) == 0 && path[4] != 0 && path[5] == u':') {
    text::copy_bounded(path, path + 4, capacity);
  }
  if (text::wide_compare_n(path, u"\\\\?\\UNC\\", 8) == 0) {
    text::copy_bounded(path, path + 6, capacity);
    path[0] = u'\\';
  }
}

bool is_dot_or_dot_dot(const char16_t* name) {
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

}  // namespace paths
