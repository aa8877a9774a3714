#include "text/wide_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tests/fake/fake_system.h"
#include "tests/unit/paths/ending.h"

namespace {

using paths_test::Outcome;
using paths_test::outcome_of;

class WideText : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

TEST_F(WideText, BoundedCopyAndAppendStopAtTheCapacity) {
  struct Case {
    std::u16string before;
    std::u16string text;
    size_t capacity;
    bool fits;
  };
  // one less / exact / one more than the room, for copy and append alike
  const Case copies[] = {
      {u"", u"abc", 5, true},
      {u"", u"abcd", 5, true},
      {u"", u"abcde", 5, false},
      {u"", u"", 1, true},
  };
  for (const Case& c : copies) {
    char16_t buffer[8] = u"zzzzzzz";
    Outcome outcome = outcome_of([&] { text::copy_bounded(buffer, c.text.c_str(), c.capacity); });
    EXPECT_EQ(outcome, c.fits ? Outcome::returned : Outcome::aborted) << fake::utf8(c.text);
    // Nothing is cut short: an overflowing copy leaves the destination untouched.
    EXPECT_EQ(std::u16string(buffer), c.fits ? c.text : u"zzzzzzz") << fake::utf8(c.text);
  }
  const Case appends[] = {
      {u"ab", u"c", 5, true},
      {u"ab", u"cd", 5, true},
      {u"ab", u"cde", 5, false},
      {u"abcd", u"", 5, true},
  };
  for (const Case& c : appends) {
    char16_t buffer[8] = {};
    c.before.copy(buffer, c.before.size());
    Outcome outcome = outcome_of([&] { text::append_text(buffer, c.text.c_str(), c.capacity); });
    EXPECT_EQ(outcome, c.fits ? Outcome::returned : Outcome::aborted) << fake::utf8(c.text);
    EXPECT_EQ(std::u16string(buffer), c.fits ? c.before + c.text : c.before);
  }
  char16_t unit_buffer[4] = u"ab";
  text::append_unit(unit_buffer, u'c', 4);
  EXPECT_EQ(std::u16string(unit_buffer), u"abc");
  EXPECT_EQ(outcome_of([&] { text::append_unit(unit_buffer, u'd', 4); }), Outcome::aborted);
}

TEST_F(WideText, BoundedCopyMovesATextTowardsTheStartOfItsOwnBuffer) {
  char16_t buffer[32] = u"\\\\?\\C:\\dir\\run.exe";
  text::copy_bounded(buffer, buffer + 4, 32);
  EXPECT_EQ(std::u16string(buffer), u"C:\\dir\\run.exe");
  char16_t overlapping[8] = u"abcdef";
  text::copy_bounded(overlapping, overlapping + 1, 8);
  EXPECT_EQ(std::u16string(overlapping), u"bcdef");
}

TEST_F(WideText, LastComponentIsWhatFollowsTheLastBackslash) {
  const struct {
    std::u16string path;
    std::u16string component;
  } cases[] = {
      {u"C:\\T\\onefile_1_123456_AbCdEfGhIj_", u"onefile_1_123456_AbCdEfGhIj_"},
      {u"{TEMP}\\run_{PID}_{RANDOM}", u"run_{PID}_{RANDOM}"},
      {u"no backslash", u"no backslash"},
      {u"C:\\trailing\\", u""},
      {u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::u16string(text::last_component(c.path.c_str())), c.component)
        << fake::utf8(c.path);
  }
}

TEST_F(WideText, DuplicateIsAFreshCopyOrNullWhenTheHeapIsExhausted) {
  const char16_t text[] = u"C:\\T\\x";
  char16_t* copy = text::duplicate_wide(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, text);
  EXPECT_EQ(std::u16string(copy), text);
  sys::crt_free(copy);
  fake::world().fail("malloc", 2);
  EXPECT_EQ(text::duplicate_wide(text), nullptr);
}

// wcstol with base 10 as the Windows runtime has it: long is 32 bits.
TEST_F(WideText, ParseLong32HasTheWindowsMeaning) {
  struct Case {
    std::u16string text;
    int32_t value;
    size_t consumed;
    bool out_of_range;
  };
  const Case cases[] = {
      {u"42", 42, 2, false},
      {u"0042", 42, 4, false},
      {u" \t\n\v\f\r-17x", -17, 9, false},
      {u"+8", 8, 2, false},
      {u"2147483647", INT32_MAX, 10, false},
      {u"2147483648", INT32_MAX, 10, true},
      {u"-2147483648", INT32_MIN, 11, false},
      {u"-2147483649", INT32_MIN, 11, true},
      {u"99999999999999999999999 ", INT32_MAX, 23, true},
      {u"", 0, 0, false},
      {u"  -", 0, 0, false},
      {u"x1", 0, 0, false},
      {u"- 1", 0, 0, false},
      {u"\u00A01", 0, 0, false},  // no-break space is not white space in the "C" locale
      {u"\uFF11", 0, 0, false},   // a full-width digit is no ASCII digit
  };
  for (const Case& c : cases) {
    const char16_t* end = nullptr;
    bool out_of_range = !c.out_of_range;
    int32_t value = text::parse_long32(c.text.c_str(), &end, &out_of_range);
    EXPECT_EQ(value, c.value) << fake::utf8(c.text);
    EXPECT_EQ(static_cast<size_t>(end - c.text.c_str()), c.consumed) << fake::utf8(c.text);
    EXPECT_EQ(out_of_range, c.out_of_range) << fake::utf8(c.text);
  }
}

TEST_F(WideText, ComparisonsFoldOnlyAsciiLetters) {
  struct Case {
    std::u16string a;
    std::u16string b;
    int sign;
  };
  const Case cases[] = {
      {u"TEMP", u"temp", 0},
      {u"Time_Us", u"TIME_US", 0},
      {u"", u"", 0},
      {u"_", u"A", -1},            // _wcsicmp folds to lower case: '_' (0x5F) sorts before 'a'
      {u"\u00C9", u"\u00E9", -1},  // accented letters are not folded
      {u"\u0130", u"i", 1},        // nor is the dotted capital I
      {u"abc", u"abcd", -1},
      {u"B", u"a", 1},
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(text::wide_compare_ascii_nocase(c.a.c_str(), c.b.c_str())), c.sign)
        << fake::utf8(c.a) << " vs " << fake::utf8(c.b);
  }
  EXPECT_TRUE(text::wide_equal(u"C:\\x", u"C:\\x"));
  EXPECT_FALSE(text::wide_equal(u"C:\\x", u"c:\\x"));
  EXPECT_FALSE(text::wide_equal(u"C:\\x", u"C:\\xy"));
  EXPECT_EQ(text::wide_compare_n(u"\\\\?\\C:", u"\\\\?\\", 4), 0);
  EXPECT_EQ(text::wide_compare_n(u"ab", u"ab", 8), 0);  // stops at the terminator
  EXPECT_LT(text::wide_compare_n(u"\\\\", u"\\\\?\\", 4), 0);
  EXPECT_GT(text::wide_compare_n(u"\uFFFF", u"a", 1), 0);  // units compare unsigned
}

TEST_F(WideText, FormatDecimalWritesPrintfDigits) {
  struct Case {
    int64_t value;
    int width;
    std::u16string text;
  };
  const Case cases[] = {
      {0, 0, u"0"},
      {4242, 0, u"4242"},
      {0, 6, u"000000"},
      {42, 6, u"000042"},
      {999999, 6, u"999999"},
      {1234567, 6, u"1234567"},
      {-5, 6, u"-00005"},  // the sign counts towards the width, as in "%06ld"
      {INT32_MIN, 0, u"-2147483648"},
      {INT64_MAX, 0, u"9223372036854775807"},
      {INT64_MIN, 0, u"-9223372036854775808"},
  };
  for (const Case& c : cases) {
    char16_t buffer[32];
    size_t length = text::format_decimal(buffer, 32, c.value, c.width);
    EXPECT_EQ(std::u16string(buffer), c.text) << c.value;
    EXPECT_EQ(length, c.text.size()) << c.value;
  }
  char16_t small[4];
  EXPECT_EQ(text::format_decimal(small, 4, 123, 0), 3u);
  EXPECT_EQ(outcome_of([&] { text::format_decimal(small, 4, 1234, 0); }), Outcome::aborted);
}

}  // namespace
