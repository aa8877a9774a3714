#include "paths/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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

}  // namespace
