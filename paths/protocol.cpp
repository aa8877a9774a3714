#include "paths/protocol.h"

#include "text/wide_text.h"

namespace protocol {

size_t format_process_id(char16_t (&text)[process_id_text_capacity], uint32_t process_id) {
  return text::format_decimal(text, process_id_text_capacity, static_cast<int32_t>(process_id), 0);
}

bool parse_process_id(const char16_t* text, uint32_t* process_id) {
  if (*text < u'1' || *text > u'9') return false;
  int64_t value = 0;
  size_t digits = 0;
  for (const char16_t* p = text; *p != 0; ++p) {
    if (*p < u'0' || *p > u'9' || ++digits > 10) return false;
    value = value * 10 + (*p - u'0');
  }
  if (value > INT32_MAX) return false;
  *process_id = static_cast<uint32_t>(value);
  return true;
}

}  // namespace protocol
