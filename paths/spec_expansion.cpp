#include "paths/spec_expansion.h"

#include "diagnostics/fatal.h"
#include "paths/spec_expansion_internal.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace paths {

namespace {

using spec_language::Token;
using spec_language::TokenInfo;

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
bool append_program_base(char16_t* output, size_t capacity, OwnPathSource own_path,
                         RunValueSource run_values) {
  size_t start = text::wide_length(output);
  if (!expand_runtime_spec(output + start, u"{PROGRAM}", capacity - start, own_path, run_values)) {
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

// The trim works on the whole output, so a literal backslash just before the token goes too
// when the value is empty: "{TEMP}\x" has exactly one backslash, and C:\ becomes C:.
void trim_trailing_backslashes(char16_t* output) {
  size_t length = text::wide_length(output);
  while (length > 0 && output[length - 1] == u'\\') output[--length] = 0;
}

// Per-run values come from the source the caller passes: how they are drawn and handed from
// the parent to its child is the launcher's business.
bool append_run_value(char16_t* output, Token token, size_t capacity, RunValueSource run_values) {
  char16_t value[run_value_capacity];
  if (!run_values.read(run_values.context, token, value)) return false;
  text::append_text(output, value, capacity);
  return true;
}

bool append_token(char16_t* output, const TokenInfo& info, size_t capacity, OwnPathSource own_path,
                  RunValueSource run_values) {
  switch (info.token) {
    case Token::temp:
      if (!append_temp(output, capacity)) return false;
      trim_trailing_backslashes(output);
      return true;
    case Token::program:
      append_program(output, capacity);
      return true;
    case Token::program_base:
      return append_program_base(output, capacity, own_path, run_values);
    case Token::program_dir:
      append_program_dir(output, capacity, own_path);
      return true;
    case Token::home:
    case Token::cache_dir:
      if (!append_shell_folder(
              output, info.token == Token::home ? sys::csidl_profile : sys::csidl_local_appdata,
              capacity)) {
        return false;
      }
      trim_trailing_backslashes(output);
      return true;
    case Token::pid:
    case Token::random:
    case Token::time_us:
    case Token::time:
      return append_run_value(output, info.token, capacity, run_values);
  }
  return false;
}

}  // namespace

const char16_t* configured_unpack_spec(char16_t* spec) {
  if (!sys::unpack_directory_spec_slot(spec)) diagnostics::abort_process();
  return spec;
}

bool expand_runtime_spec(char16_t* output, const char16_t* spec, size_t capacity,
                         OwnPathSource own_path, RunValueSource run_values) {
  output[0] = 0;
  size_t length = 0;
  spec_language::Tokenizer tokenizer(spec);
  for (spec_language::Piece piece; tokenizer.next(piece);) {
    switch (piece.kind) {
      case spec_language::Piece::Kind::literal:
      case spec_language::Piece::Kind::stray_close:
        for (size_t i = 0; i < piece.length; ++i) {
          if (length + 1 >= capacity) return false;
          output[length++] = piece.text[i];
          output[length] = 0;
        }
        break;
      case spec_language::Piece::Kind::token: {
        const TokenInfo* info = spec_language::find_token(piece.text, piece.length);
        if (info == nullptr) return false;
        if (!append_token(output, *info, capacity, own_path, run_values)) return false;
        length = text::wide_length(output);
        break;
      }
      case spec_language::Piece::Kind::unclosed:
        break;
    }
  }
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

bool home_directory(char16_t* output, size_t capacity) {
  output[0] = 0;
  if (!append_shell_folder(output, sys::csidl_profile, capacity)) return false;
  trim_trailing_backslashes(output);
  return true;
}

}  // namespace paths
