#include "paths/protocol.h"

#include <gtest/gtest.h>

#include <string>

// The program DLL's header is Windows C; the host compiler wants only its two names from it.
#define __declspec(attribute)
#define __stdcall
#include "include/onefile/run_code.h"
#undef __stdcall
#undef __declspec

namespace {

// The names a program reads through onefile/run_code.h are the ones the launcher writes.
constexpr bool same_name(const wchar_t* wide, const char* narrow) {
  while (*narrow != 0 && *wide == static_cast<wchar_t>(*narrow)) ++wide, ++narrow;
  return *wide == 0 && *narrow == 0;
}
static_assert(same_name(ONEFILE_DIRECTORY_VARIABLE, protocol::directory_variable));
static_assert(same_name(ONEFILE_ORIGINAL_ARGV0_VARIABLE, protocol::original_argv0_variable));
static_assert(!same_name(L"VORLEX_ONEFILE_DIRECTORY_", protocol::directory_variable));

// The parent writes its id and the child's {PID} reads it back; both are "%ld" of a DWORD
// with Windows' 32-bit long, so an id past 2^31 reads as negative.
TEST(Protocol, TheProcessIdIsWrittenAsWindowsLongDecimal) {
  struct Case {
    uint32_t process_id;
    std::u16string text;
  };
  const Case cases[] = {
      {0, u"0"},
      {4242, u"4242"},
      {0x7FFFFFFF, u"2147483647"},
      {0x80000005, u"-2147483643"},
      {0xFFFFFFFF, u"-1"},
  };
  for (const Case& c : cases) {
    char16_t text[protocol::process_id_text_capacity];
    size_t length = protocol::format_process_id(text, c.process_id);
    EXPECT_EQ(std::u16string(text), c.text) << c.process_id;
    EXPECT_EQ(length, c.text.size()) << c.process_id;
  }
}

// Attack: a second spelling of a live parent's id. Only the text format_process_id writes
// for a positive id is read back; every other spelling of the number is refused.
TEST(Protocol, TheProcessIdIsReadOnlyInTheFormItIsWritten) {
  for (uint32_t process_id : {1u, 4u, 4242u, 1000000000u, 0x7FFFFFFFu}) {
    char16_t text[protocol::process_id_text_capacity];
    protocol::format_process_id(text, process_id);
    uint32_t read = 0;
    EXPECT_TRUE(protocol::parse_process_id(text, &read)) << process_id;
    EXPECT_EQ(read, process_id);
  }
  const std::u16string refused[] = {
      u"",
      u"0",
      u"00",
      u"042",
      u"+42",
      u"-42",
      u" 42",
      u"42 ",
      u"\t42",
      u"4 2",
      u"42a",
      u"2147483648",
      u"4294967295",
      u"12345678901",
      u"-2147483643",
      u"\uFF14\uFF12",  // full-width digits
      u"\u0664\u0662",  // Arabic-Indic digits
  };
  for (const std::u16string& text : refused) {
    uint32_t read = 7;
    EXPECT_FALSE(protocol::parse_process_id(text.c_str(), &read)) << text.size();
    EXPECT_EQ(read, 7u);
  }
}

}  // namespace
