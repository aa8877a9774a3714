// The spec language's table and tokenizer, which the expansion, the sweep and the packer all
// read specs through.
#include "format/spec_language.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fake/fake_system.h"

namespace {

using spec_language::Piece;
using spec_language::Token;

// The pieces as one line: literal text as it is, a token as {NAME}, an abandoned token as
// <NAME, a stray closing brace as }!.
std::u16string pieces_of(const std::u16string& spec) {
  std::u16string shown;
  spec_language::Tokenizer tokenizer(spec.data(), spec.size());
  for (Piece piece; tokenizer.next(piece);) {
    std::u16string text(piece.text, piece.length);
    switch (piece.kind) {
      case Piece::Kind::literal:
        shown += u"'" + text + u"'";
        break;
      case Piece::Kind::token:
        shown += u"{" + text + u"}";
        break;
      case Piece::Kind::unclosed:
        shown += u"<" + text;
        break;
      case Piece::Kind::stray_close:
        shown += u"}!";
        break;
    }
  }
  return shown;
}

TEST(SpecLanguage, TokenizerSplitsLiteralsTokensAndStrayBraces) {
  struct Case {
    std::u16string spec;
    std::u16string pieces;
  };
  const Case cases[] = {
      {u"", u""},
      {u"plain\\text", u"'plain\\text'"},
      {u"{TEMP}\\run_{PID}", u"{TEMP}'\\run_'{PID}"},
      {u"{}", u"{}"},
      {u"{PID}{RANDOM}", u"{PID}{RANDOM}"},
      // a second "{" abandons the token open so far, and so does the end
      {u"{x{PID}", u"<x{PID}"},
      {u"{{{PID}", u"<<{PID}"},
      {u"abc{TEMP", u"'abc'<TEMP"},
      {u"abc{", u"'abc'<"},
      // a "}" outside a token stands for itself
      {u"a}b{PID}}", u"'a'}!'b'{PID}}!"},
      {u"}}", u"}!}!"},
      // a NUL within the given length is literal text
      {std::u16string(u"a\0b", 3), std::u16string(u"'a\0b'", 5)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pieces_of(c.spec), c.pieces) << fake::utf8(c.spec);
  }
  // A NUL-terminated spec ends at its terminator.
  spec_language::Tokenizer terminated(u"{PID}");
  Piece piece;
  ASSERT_TRUE(terminated.next(piece));
  EXPECT_EQ(piece.kind, Piece::Kind::token);
  EXPECT_FALSE(terminated.next(piece));
}

TEST(SpecLanguage, NamesFoldOnlyAsciiLetters) {
  struct Case {
    std::u16string name;
    const char16_t* found;  // the table's name, null for none
  };
  const Case cases[] = {
      {u"TEMP", u"TEMP"},
      {u"temp", u"TEMP"},
      {u"Time_Us", u"TIME_US"},
      {u"TIME", u"TIME"},
      {u"program_base", u"PROGRAM_BASE"},
      {u"PROGRAM_D\u0130R", nullptr},  // a dotted capital I is no I
      {u"PROGRAM_D\u0131R", nullptr},  // nor a dotless small one
      {u"TIME_U", nullptr},
      {u"TEMPX", nullptr},
      {u" PID", nullptr},
      {u"", nullptr},
  };
  for (const Case& c : cases) {
    const spec_language::TokenInfo* info = spec_language::find_token(c.name.data(), c.name.size());
    if (c.found == nullptr) {
      EXPECT_EQ(info, nullptr) << fake::utf8(c.name);
    } else {
      ASSERT_NE(info, nullptr) << fake::utf8(c.name);
      EXPECT_EQ(std::u16string(info->name), c.found) << fake::utf8(c.name);
    }
  }
  // Every token has one row, and the row that find_token gives for its name is its own.
  for (const spec_language::TokenInfo& info : spec_language::tokens) {
    EXPECT_EQ(&spec_language::token_info(info.token), &info) << fake::utf8(info.name);
    std::u16string name = info.name;
    EXPECT_EQ(spec_language::find_token(name.data(), name.size()), &info) << fake::utf8(name);
  }
}

// The forms are what the sweep matches and what a value read back must have: one less,
// exactly, one more, and a unit of another class.
TEST(SpecLanguage, PerRunValuesHaveTheirClassAndLength) {
  struct Case {
    Token token;
    std::u16string value;
    bool fits;
  };
  const Case cases[] = {
      {Token::pid, u"", false},
      {Token::pid, u"4", true},
      {Token::pid, u"4294967295", true},
      {Token::pid, u"42949672950", false},
      {Token::pid, u"-42", false},
      {Token::random, u"AbCdEfGhIj", false},
      {Token::random, u"AbCdEfGhIj_", true},
      {Token::random, u"-_09azAZ-_x", true},
      {Token::random, u"AbCdEfGhIj_x", false},
      {Token::random, u"AbCdEfGhIj=", false},
      {Token::random, u"AbCdEfGhIj\u00C4", false},
      {Token::time_us, u"12345", false},
      {Token::time_us, u"123456", true},
      {Token::time_us, u"1234567", false},
      {Token::time_us, u"12345a", false},
      {Token::time, u"", false},
      {Token::time, u"0", true},
      {Token::time, u"1234567890123456789", true},
      {Token::time, u"12345678901234567890", false},
      {Token::time, u"\u0663", false},  // another script's digit
      // only per-run tokens have values of a form
      {Token::temp, u"C", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spec_language::has_value_form(spec_language::token_info(c.token), c.value.c_str()),
              c.fits)
        << fake::utf8(spec_language::token_info(c.token).name) << " " << fake::utf8(c.value);
  }
}

}  // namespace
