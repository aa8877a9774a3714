// The rule for entry names, in archive_reader.h beside the reader that hands them out.
#include "format/archive_reader.h"

namespace payload {

bool entry_name_stays_below(const char16_t* name) {
  bool only_dots_and_blanks = true;
  for (const char16_t* p = name;; ++p) {
    if (*p == u'/' || *p == u':') return false;
    if (*p == u'\\' || *p == 0) {
      if (only_dots_and_blanks) return false;  // also an empty component
      if (*p == 0) return true;
      only_dots_and_blanks = true;
    } else if (*p != u'.' && *p != u' ') {
      only_dots_and_blanks = false;
    }
  }
}

}  // namespace payload
