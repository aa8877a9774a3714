#include "launcher/run_values.h"

#include "diagnostics/fatal.h"
#include "launcher/run_values_internal.h"
#include "paths/environment.h"
#include "paths/protocol.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

namespace {

using spec_language::Token;
using spec_language::TokenInfo;
using Value = char16_t[paths::run_value_capacity];

// The unpack directory's name must not be guessable by another user of the machine, who
// could otherwise make that directory first: the 64 bits come from the system's
// cryptographic generator. Without it there is no safe name, and the expansion fails.
bool draw_random(Value& fresh) {
  uint8_t bytes[8];
  if (!sys::gen_random(bytes, sizeof bytes)) return false;
  random_text_from_bytes(bytes, fresh);
  return true;
}

bool draw_microseconds(Value& fresh) {
  int64_t microseconds = sys::get_system_time_as_file_time() / 10;
  // "%06ld": the remainder, 0 to 999999, fits Windows' 32-bit long.
  text::format_decimal(fresh, paths::run_value_capacity,
                       static_cast<int32_t>(microseconds % 1000000), 6);
  return true;
}

bool draw_file_time(Value& fresh) {
  text::format_decimal(fresh, paths::run_value_capacity, sys::get_system_time_as_file_time(), 0);
  return true;
}

// The values are inherited by the child and become part of the directory it loads the
// program DLL from, so a value read back is taken only in the form this launcher writes;
// anything else counts as absent and is replaced. {TIME} is a non-negative 64-bit count, at
// most 9223372036854775807, beside its form.
bool is_well_formed(const TokenInfo& info, const char16_t* value) {
  if (!spec_language::has_value_form(info, value)) return false;
  if (info.token != Token::time || text::wide_length(value) < info.longest) return true;
  return text::wide_compare_n(value, u"9223372036854775807", info.longest) <= 0;
}

// The value the environment holds, unless this run draws it afresh; else a fresh one that
// is published there, so that later expansions and the child see the same text. False when
// no fresh value can be drawn; nothing is published then.
bool published_value(Token token, const char* variable, bool& draw_fresh, bool (*draw)(Value&),
                     Value& value) {
  if (!draw_fresh) {
    char16_t* inherited = paths::env_read_narrow(variable);
    if (inherited != nullptr && is_well_formed(spec_language::token_info(token), inherited)) {
      text::copy_bounded(value, inherited, paths::run_value_capacity);
      sys::crt_free(inherited);
      return true;
    }
    sys::crt_free(inherited);
  }
  if (!draw(value)) return false;
  paths::env_write_narrow(variable, value);
  draw_fresh = false;
  return true;
}

// The parent's id in the form the parent role writes it, and no other: role detection takes
// no other spelling, so none can reach here from a real parent, and a leading zero must not
// give one process a second unpack directory name. Without the variable, our own id.
void process_id_value(Value& value) {
  char16_t* parent = paths::env_read_narrow(protocol::parent_variable);
  if (parent != nullptr) {
    uint32_t process_id = 0;
    if (!protocol::parse_process_id(parent, &process_id)) {
      sys::crt_free(parent);
      diagnostics::abort_process();
    }
    text::copy_bounded(value, parent, paths::run_value_capacity);
    sys::crt_free(parent);
    return;
  }
  char16_t own[protocol::process_id_text_capacity];
  protocol::format_process_id(own, sys::get_current_process_id());
  text::copy_bounded(value, own, paths::run_value_capacity);
}

}  // namespace

void begin_fresh_run_values(FreshRunValues& fresh) {
  fresh = {true, true, true};
  // A spec without one of the tokens never publishes its value: the earlier run's goes.
  paths::env_write_narrow(protocol::start_variable, nullptr);
  paths::env_write_narrow(protocol::time_us_variable, nullptr);
  paths::env_write_narrow(protocol::random_variable, nullptr);

  char16_t process_id[protocol::process_id_text_capacity];
  protocol::format_process_id(process_id, sys::get_current_process_id());
  paths::env_write_narrow(protocol::parent_variable, process_id);
}

bool run_value_of(void* context, Token token, Value& value) {
  FreshRunValues& fresh = *static_cast<FreshRunValues*>(context);
  switch (token) {
    case Token::pid:
      process_id_value(value);
      return true;
    case Token::random:
      return published_value(token, protocol::random_variable, fresh.random, draw_random, value);
    case Token::time_us:
      return published_value(token, protocol::time_us_variable, fresh.time_us, draw_microseconds,
                             value);
    case Token::time:
      return published_value(token, protocol::start_variable, fresh.time, draw_file_time, value);
    case Token::temp:
    case Token::cache_dir:
    case Token::home:
    case Token::program_dir:
    case Token::program:
    case Token::program_base:
      break;  // the expansion asks only for per-run values
  }
  return false;
}

void random_text_from_bytes(const uint8_t bytes[8], char16_t output[12]) {
  using spec_language::base64url_alphabet;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | bytes[i];
  // base64url of the 8 bytes, most significant bits first, without fill characters: ten
  // groups of six bits and a last group of four, padded with two zero bits.
  for (int c = 0; c < 10; ++c) output[c] = base64url_alphabet[(bits >> (58 - 6 * c)) & 63];
  output[10] = base64url_alphabet[(bits & 15) << 2];
  output[11] = 0;
}

}  // namespace launcher
