// The runtime spec language: a path template whose {NAME} tokens stand for values known only
// when the executable runs. The launcher expands a spec, its sweep recognises the directory
// names a spec produces, and the packing tool checks a spec before it writes it; all of them
// read specs through this table and this tokenizer, so that they cannot disagree on what a
// spec means. Both sides include this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace spec_language {

enum class Token : uint8_t {
  temp,
  cache_dir,
  home,
  program_dir,
  program,
  program_base,
  pid,
  random,
  time_us,
  time
};

// A base is a directory that makes a spec absolute, whatever the current directory is; a path
// is the executable's own name, which may be relative; a per-run value differs between runs
// (and is the same in a run's parent and child).
enum class TokenKind : uint8_t { base, path, per_run };

// The characters a per-run value is written in.
enum class ValueClass : uint8_t { none, decimal_digits, base64url };

struct TokenInfo {
  const char16_t* name;  // as the table spells it; specs may write it in any ASCII case
  Token token;
  TokenKind kind;
  // Per-run values only: a run of `shortest` to `longest` units of one class.
  ValueClass value_class;
  uint8_t shortest;
  uint8_t longest;
};

inline constexpr TokenInfo tokens[] = {
    {u"TEMP", Token::temp, TokenKind::base, ValueClass::none, 0, 0},
    {u"CACHE_DIR", Token::cache_dir, TokenKind::base, ValueClass::none, 0, 0},
    {u"HOME", Token::home, TokenKind::base, ValueClass::none, 0, 0},
    {u"PROGRAM_DIR", Token::program_dir, TokenKind::base, ValueClass::none, 0, 0},
    {u"PROGRAM", Token::program, TokenKind::path, ValueClass::none, 0, 0},
    {u"PROGRAM_BASE", Token::program_base, TokenKind::path, ValueClass::none, 0, 0},
    // the process id as the parent writes it
    {u"PID", Token::pid, TokenKind::per_run, ValueClass::decimal_digits, 1, 10},
    // 64 bits of the system's generator
    {u"RANDOM", Token::random, TokenKind::per_run, ValueClass::base64url, 11, 11},
    // the microseconds within the second the run started in
    {u"TIME_US", Token::time_us, TokenKind::per_run, ValueClass::decimal_digits, 6, 6},
    // the start as a count of 100 ns since 1601
    {u"TIME", Token::time, TokenKind::per_run, ValueClass::decimal_digits, 1, 19},
};

inline constexpr const TokenInfo& token_info(Token token) {
  for (const TokenInfo& info : tokens) {
    if (info.token == token) return info;
  }
  return tokens[0];  // not reached: every token has its row
}

// The token named by the `length` units at `name`, or null. Names match like _wcsicmp in the
// "C" locale: only the ASCII letters fold, so {temp} is {TEMP}, and a dotted capital I makes
// no name.
inline constexpr const TokenInfo* find_token(const char16_t* name, size_t length) {
  for (const TokenInfo& info : tokens) {
    size_t i = 0;
    for (; i < length && info.name[i] != 0; ++i) {
      const char16_t unit =
          name[i] >= u'a' && name[i] <= u'z' ? char16_t(name[i] - u'a' + u'A') : name[i];
      if (unit != info.name[i]) break;
    }
    if (i == length && info.name[i] == 0) return &info;
  }
  return nullptr;
}

// The alphabet {RANDOM} values are written in, in the order of their six-bit values.
inline constexpr char16_t base64url_alphabet[] =
    u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

inline constexpr bool is_base64url(char16_t unit) {
  for (const char16_t* p = base64url_alphabet; *p != 0; ++p) {
    if (*p == unit) return true;
  }
  return false;
}

inline constexpr bool is_of_class(ValueClass value_class, char16_t unit) {
  switch (value_class) {
    case ValueClass::decimal_digits:
      return unit >= u'0' && unit <= u'9';
    case ValueClass::base64url:
      return is_base64url(unit);
    case ValueClass::none:
      break;
  }
  return false;
}

// Whether the NUL-terminated text has the class and length of the token's values. A value
// read back from outside is taken only in this form: it becomes part of a directory that is
// removed after the run, so a separator, "..", or a drive must never pass for one.
inline constexpr bool has_value_form(const TokenInfo& info, const char16_t* text) {
  size_t length = 0;
  for (; text[length] != 0; ++length) {
    if (length == info.longest || !is_of_class(info.value_class, text[length])) return false;
  }
  return length >= info.shortest && info.kind == TokenKind::per_run;
}

// A piece of a spec: literal text, a token "{NAME}" (the name without its braces), a "{" whose
// name no "}" closes (the name up to where it was abandoned), or a "}" outside a token.
struct Piece {
  enum class Kind : uint8_t { literal, token, unclosed, stray_close };
  Kind kind;
  const char16_t* text;  // literal text, or the name after the "{"
  size_t length;
};

// Reads a spec piece by piece, in the order of its text. A "{" opens a token, and a second
// "{" abandons the one open so far and opens another, as does the end of the text; the
// language has no escapes, so a "}" outside a token is most plainly read as itself. The
// expansion drops abandoned tokens and takes a stray "}" as literal text; the packing tool
// refuses both.
class Tokenizer {
 public:
  // A NUL-terminated spec, or `length` units of one (a NUL among them is literal text).
  constexpr explicit Tokenizer(const char16_t* spec) : rest_(spec), end_(spec) {
    while (*end_ != 0) ++end_;
  }
  constexpr Tokenizer(const char16_t* spec, size_t length) : rest_(spec), end_(spec + length) {}

  // The next piece; false at the end of the spec.
  constexpr bool next(Piece& piece) {
    if (rest_ == end_) return false;
    if (*rest_ == u'}') {
      piece = {Piece::Kind::stray_close, rest_, 1};
      ++rest_;
      return true;
    }
    const bool opens = *rest_ == u'{';
    const char16_t* start = opens ? rest_ + 1 : rest_;
    const char16_t* stop = start;
    while (stop != end_ && *stop != u'{' && *stop != u'}') ++stop;
    const size_t length = static_cast<size_t>(stop - start);
    if (!opens) {
      piece = {Piece::Kind::literal, start, length};
      rest_ = stop;
    } else if (stop != end_ && *stop == u'}') {
      piece = {Piece::Kind::token, start, length};
      rest_ = stop + 1;
    } else {
      piece = {Piece::Kind::unclosed, start, length};
      rest_ = stop;
    }
    return true;
  }

 private:
  const char16_t* rest_;
  const char16_t* end_;
};

}  // namespace spec_language
