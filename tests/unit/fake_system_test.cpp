// The fake's own command-line parser is the judge of the quoting round trips, so it is
// checked here against the documented examples of the Windows argument rules.
#include "tests/fake/fake_system.h"

#include <gtest/gtest.h>

namespace {

TEST(FakeCommandLine, SplitsByTheWindowsRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  };
  const Case cases[] = {
      {u"p \"a b c\" d e", {u"p", u"a b c", u"d", u"e"}},
      {u"p \"ab\\\"c\" \"\\\\\" d", {u"p", u"ab\"c", u"\\", u"d"}},
      {u"p a\\\\\\b d\"e f\"g h", {u"p", u"a\\\\\\b", u"de fg", u"h"}},
      {u"p a\\\\\\\"b c d", {u"p", u"a\\\"b", u"c", u"d"}},
      {u"p a\\\\\\\\\"b c\" d e", {u"p", u"a\\\\b c", u"d", u"e"}},
      {u"\"C:\\dir with space\\p.exe\" \"\"", {u"C:\\dir with space\\p.exe", u""}},
      {u"p   x\t\ty", {u"p", u"x", u"y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fake::split_command_line(c.line), c.args) << fake::utf8(c.line);
  }
}

}  // namespace
