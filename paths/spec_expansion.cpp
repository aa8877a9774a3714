#include "paths/spec_expansion.h"

#include "diagnostics/fatal.h"
#include "paths/environment.h"
#include "paths/protocol.h"
#include "paths/spec_expansion_internal.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace paths {

namespace {

constexpr size_t token_name_capacity = 1024;

using protocol::parent_variable;
using protocol::random_variable;
using protocol::start_variable;
using protocol::time_us_variable;

constexpr char16_t base64url_alphabet[] =
    u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t random_text_length = 11;

enum class Token {
  temp, program, program_base, program_dir, pid, home, cache_dir, random, time_us, time, unknown
};

struct TokenName {
  const char16_t* name;
  Token token;
};

constexpr TokenName token_names[] = {
    {u"TEMP", Token::temp},
    {u"PROGRAM", Token::program},
    {u"PROGRAM_BASE", Token::program_base},
    {u"PROGRAM_DIR", Token::program_dir},
    {u"PID", Token::pid},
    {u"HOME", Token::home},
    {u"CACHE_DIR", Token::cache_dir},
    {u"RANDOM", Token::random},
    {u"TIME_US", Token::time_us},
    {u"TIME", Token::time},
};

// Names match like _wcsicmp in the "C" locale: only A-Z fold, so {temp} is {TEMP}.
Token lookup_token(const char16_t* name) {
  for (const TokenName& known : token_names) {
    if (text::wide_compare_ascii_nocase(name, known.name) == 0) return known.token;
  }
  return Token::unknown;
}

bool all_ascii_digits(const char16_t* text) {
  for (; *text != 0; ++text) {
    if (!text::is_ascii_digit(*text)) return false;
  }
  return true;
}

// The three values below are inherited by the child and become part of the directory it
// loads the program DLL from, so a value read back is taken only in the form this launcher
// writes; anything else (a path separator, "..", a drive) counts as absent and is replaced.
bool is_random_text(const char16_t* value) {
  size_t length = text::wide_length(value);
  if (length != random_text_length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!is_base64url(value[i])) return false;
  }
  return true;
}

bool is_microseconds_text(const char16_t* value) {
  return text::wide_length(value) == 6 && all_ascii_digits(value);
}

// A non-negative 64-bit count: 1 to 19 digits, at most 9223372036854775807.
bool is_file_time_text(const char16_t* value) {
  size_t length = text::wide_length(value);
  if (length == 0 || length > 19 || !all_ascii_digits(value)) return false;
  return length < 19 || text::wide_compare_n(value, u"9223372036854775807", 19) <= 0;
}

// Fresh values are at most 20 digits and a sign.
constexpr size_t fresh_value_capacity = 24;

// The unpack directory's name must not be guessable by another user of the machine, who
// could otherwise make that directory first: the 64 bits come from the system's
// cryptographic generator. Without it there is no safe name, and the expansion fails.
bool draw_random(char16_t* fresh) {
  uint8_t bytes[8];
  if (!sys::gen_random(bytes, sizeof bytes)) return false;
  random_text_from_bytes(bytes, fresh);
  return true;
}

bool draw_microseconds(char16_t* fresh) {
  int64_t microseconds = sys::get_system_time_as_file_time() / 10;
  // "%06ld": the remainder, 0 to 999999, fits Windows' 32-bit long.
  text::format_decimal(fresh, fresh_value_capacity, static_cast<int32_t>(microseconds % 1000000), 6);
  return true;
}

bool draw_file_time(char16_t* fresh) {
  text::format_decimal(fresh, fresh_value_capacity, sys::get_system_time_as_file_time(), 0);
  return true;
}

// Appends a heap copy and frees it; the copy is released before an overflow ends the process.
void append_and_free(char16_t* output, char16_t* value, size_t capacity) {
  bool fits = text::wide_length(output) + text::wide_length(value) + 1 <= capacity;
  if (fits) text::append_text(output, value, capacity);
  sys::crt_free(value);
  if (!fits) diagnostics::abort_process();
}

// {RANDOM}, {TIME_US} and {TIME}: the value the environment holds, else a fresh one that is
// published there, so that later expansions and the child see the same text. False when no
// fresh value can be drawn; nothing is published then.
bool append_published(char16_t* output, size_t capacity, const char* variable,
                      bool (*well_formed)(const char16_t*), bool (*draw)(char16_t*)) {
  char16_t* inherited = env_read_narrow(variable);
  if (inherited != nullptr && well_formed(inherited)) {
    append_and_free(output, inherited, capacity);
    return true;
  }
  sys::crt_free(inherited);
  char16_t fresh[fresh_value_capacity];
  if (!draw(fresh)) return false;
  env_write_narrow(variable, fresh);
  text::append_text(output, fresh, capacity);
  return true;
}

// A failed call, or one that reports the larger size it needs, has appended nothing that
// counts: the output keeps its text (its terminator put back) and the expansion fails. Going
// on without the temp directory would turn "{TEMP}\onefile_..." into a directory in the root
// of the current drive; a clear error is better than unpacking there.
bool append_temp(char16_t* output, size_t capacity) {
  size_t length = text::wide_length(output);
  uint32_t room = static_cast<uint32_t>(capacity - length);
  uint32_t written = sys::get_temp_path(room, output + length);
  if (written == 0 || written >= room) {
    output[length] = 0;
    return false;
  }
  return true;
}

void append_program(char16_t* output, size_t capacity) {
  char16_t** argv = sys::crt_wargv();
  if (argv == nullptr || argv[0] == nullptr) diagnostics::abort_process();
  text::append_text(output, argv[0], capacity);
}

// {PROGRAM_BASE} looks only at the text that {PROGRAM} appended here.
bool append_program_base(char16_t* output, size_t capacity, OwnPathSource own_path) {
  size_t start = text::wide_length(output);
  if (!expand_runtime_spec(output + start, u"{PROGRAM}", capacity - start, own_path)) {
    return false;
  }
  char16_t* program = output + start;
  size_t length = text::wide_length(program);
  if (length >= 4 && text::wide_compare_ascii_nocase(program + length - 4, u".exe") == 0) {
    program[length - 4] = 0;
  }
  return true;
}

// {PROGRAM_DIR} is the directory of the executable as the system started it, not of the
// name the user typed: the parent sees a relative name there when one was typed, the child
// always the full path, and an unpack directory below {PROGRAM_DIR} must be the same one in
// both. A path without a backslash is left whole.
void append_program_dir(char16_t* output, size_t capacity, OwnPathSource own_path) {
  size_t start = text::wide_length(output);
  text::append_text(output, own_path.read(own_path.context), capacity);
  if (char16_t* backslash = text::find_last_backslash(output + start)) *backslash = 0;
}

void append_pid(char16_t* output, size_t capacity) {
  char16_t* parent = env_read_narrow(parent_variable);
  if (parent != nullptr) {
    // The parent's id in the form the parent role writes it, and no other: role detection
    // takes no other spelling, so none can reach here from a real parent, and a leading zero
    // must not give one process a second unpack directory name.
    uint32_t process_id = 0;
    if (!protocol::parse_process_id(parent, &process_id)) {
      sys::crt_free(parent);
      diagnostics::abort_process();
    }
    append_and_free(output, parent, capacity);
    return;
  }
  char16_t text[protocol::process_id_text_capacity];
  protocol::format_process_id(text, sys::get_current_process_id());
  text::append_text(output, text, capacity);
}

// The trim works on the whole output, so a literal backslash just before the token goes too
// when the value is empty: "{TEMP}\x" has exactly one backslash, and C:\ becomes C:.
void trim_trailing_backslashes(char16_t* output) {
  size_t length = text::wide_length(output);
  while (length > 0 && output[length - 1] == u'\\') output[--length] = 0;
}

bool append_token(char16_t* output, const char16_t* name, size_t capacity,
                  OwnPathSource own_path) {
  Token token = lookup_token(name);
  switch (token) {
    case Token::temp:
      if (!append_temp(output, capacity)) return false;
      trim_trailing_backslashes(output);
      return true;
    case Token::program:
      append_program(output, capacity);
      return true;
    case Token::program_base:
      return append_program_base(output, capacity, own_path);
    case Token::program_dir:
      append_program_dir(output, capacity, own_path);
      return true;
    case Token::pid:
      append_pid(output, capacity);
      return true;
    case Token::home:
    case Token::cache_dir:
      if (!append_shell_folder(
              output, token == Token::home ? sys::csidl_profile : sys::csidl_local_appdata,
              capacity)) {
        return false;
      }
      trim_trailing_backslashes(output);
      return true;
    case Token::random:
      return append_published(output, capacity, random_variable, is_random_text, draw_random);
    case Token::time_us:
      return append_published(output, capacity, time_us_variable, is_microseconds_text,
                              draw_microseconds);
    case Token::time:
      return append_published(output, capacity, start_variable, is_file_time_text,
                              draw_file_time);
    case Token::unknown:
      break;
  }
  return false;
}

}  // namespace

const char16_t* configured_unpack_spec(char16_t* spec) {
  if (!sys::unpack_directory_spec_slot(spec)) diagnostics::abort_process();
  return spec;
}

bool expand_runtime_spec(char16_t* output, const char16_t* spec, size_t capacity,
                         OwnPathSource own_path) {
  output[0] = 0;
  size_t length = 0;
  char16_t name[token_name_capacity];
  size_t name_length = 0;
  bool inside_token = false;
  for (const char16_t* p = spec; *p != 0; ++p) {
    char16_t unit = *p;
    if (unit == u'{') {
      // A second "{" drops the name collected so far and starts the token again.
      inside_token = true;
      name_length = 0;
    } else if (inside_token && unit == u'}') {
      inside_token = false;
      name[name_length] = 0;
      if (!append_token(output, name, capacity, own_path)) return false;
      length = text::wide_length(output);
    } else if (inside_token) {
      // A name too long for its buffer cannot be a known name: fail rather than cut it.
      if (name_length + 1 == token_name_capacity) return false;
      name[name_length++] = unit;
    } else {
      // Literal text, a "}" outside a token included: the language has no escapes, and
      // a stray closing brace is most plainly read as itself.
      if (length + 1 >= capacity) return false;
      output[length++] = unit;
      output[length] = 0;
    }
  }
  // A token still open at the end is dropped.
  return true;
}

bool append_shell_folder(char16_t* buffer, int csidl, size_t capacity) {
  char16_t folder[sys::max_path];
  folder[0] = 0;
  // The profile folder is the one folder that cannot be redirected, and userenv gives the
  // same path without loading the shell, which costs more than the rest of a small run.
  bool found = csidl == sys::csidl_profile
                   ? sys::get_user_profile_directory(folder, sys::max_path)
                   : sys::sh_get_folder_path(csidl, sys::shgfp_type_current, folder) == sys::s_ok;
  if (!found) return false;
  text::append_text(buffer, folder, capacity);
  return true;
}

bool is_base64url(char16_t unit) {
  for (const char16_t* p = base64url_alphabet; *p != 0; ++p) {
    if (*p == unit) return true;
  }
  return false;
}

bool home_directory(char16_t* output, size_t capacity) {
  output[0] = 0;
  if (!append_shell_folder(output, sys::csidl_profile, capacity)) return false;
  trim_trailing_backslashes(output);
  return true;
}

void random_text_from_bytes(const uint8_t bytes[8], char16_t output[12]) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | bytes[i];
  // base64url of the 8 bytes, most significant bits first, without fill characters: ten
  // groups of six bits and a last group of four, padded with two zero bits.
  for (int c = 0; c < 10; ++c) output[c] = base64url_alphabet[(bits >> (58 - 6 * c)) & 63];
  output[10] = base64url_alphabet[(bits & 15) << 2];
  output[11] = 0;
}

}  // namespace paths
