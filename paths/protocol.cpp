#include "paths/protocol.h"

#include "paths/wide_text.h"

namespace protocol {

size_t format_process_id(char16_t (&text)[process_id_text_capacity], uint32_t process_id) {
  return paths::format_decimal(text, process_id_text_capacity, static_cast<int32_t>(process_id),
                               0);
}

}  // namespace protocol
