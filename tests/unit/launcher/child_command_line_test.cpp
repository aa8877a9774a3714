#include "launcher/child_command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "diagnostics/fatal.h"
#include "tests/fake/fake_system.h"

namespace {

class ChildCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    launcher::reset_child_command_line_for_tests();
  }
};

std::u16string quoted(const std::u16string& argument) {
  std::vector<char16_t> buffer(256, 0);
  launcher::append_quoted_argument(buffer.data(), argument.c_str(), buffer.size());
  return buffer.data();
}

TEST_F(ChildCommandLine, WritesEachArgumentSoTheParserReadsItBack) {
  struct Case {
    const char* what;
    std::u16string argument;
    std::u16string written;
  };
  const Case cases[] = {
      {"plain word", u"alpha", u"alpha"},
      {"plain Windows path keeps its backslashes", u"C:\\dir\\sub\\", u"C:\\dir\\sub\\"},
      {"backslashes without a quote trigger", u"a\\\\b\\\\\\", u"a\\\\b\\\\\\"},
      {"blank in the middle", u"a b", u"\"a b\""},
      {"path with a blank keeps its separators", u"C:\\Program Files\\x",
       u"\"C:\\Program Files\\x\""},
      {"tab", u"a\tb", u"\"a\tb\""},
      {"line feed", u"a\nb", u"\"a\nb\""},
      {"vertical tab", u"a\vb", u"\"a\vb\""},
      {"a lone double quote", u"\"", u"\"\\\"\""},
      {"three trailing backslashes in a quoted argument", u"a b\\\\\\",
       u"\"a b\\\\\\\\\\\\\""},
      {"two backslashes then a quote", u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},
      {"quote inside a word", u"say\"hi\"", u"\"say\\\"hi\\\"\""},
      {"empty argument stays an argument", u"", u"\"\""},
      {"non-ASCII without trigger", u"Gr\u00fc\u00dfe\u65e5\u672c", u"Gr\u00fc\u00dfe\u65e5\u672c"},
      {"non-ASCII with a blank", u"\u65e5 \u672c", u"\"\u65e5 \u672c\""},
      {"surrogate pair", u"\U0001F600", u"\U0001F600"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fake::utf8(quoted(c.argument)), fake::utf8(c.written)) << c.what;
    // Whatever the form, the parser gives the argument back.
    auto parsed = fake::split_command_line(u"x " + quoted(c.argument));
    ASSERT_EQ(parsed.size(), 2u) << c.what;
    EXPECT_EQ(fake::utf8(parsed[1]), fake::utf8(c.argument)) << c.what;
  }
}

TEST_F(ChildCommandLine, PutsTheFullModulePathFirstAndOneBlankBetweenArguments) {
  struct Case {
    std::u16string module;
    std::u16string own_command_line;
    std::u16string child_command_line;
  };
  const Case cases[] = {
      {u"C:\\Apps\\tool.exe", u"tool", u"C:\\Apps\\tool.exe"},
      {u"C:\\Program Files\\tool.exe", u"tool.exe", u"\"C:\\Program Files\\tool.exe\""},
      {u"C:\\Apps\\tool.exe", u"..\\Apps\\tool.exe   a\t\tb  ", u"C:\\Apps\\tool.exe a b"},
      {u"C:\\Apps\\tool.exe", u"\"my tool\" \"x y\" \"\" z", u"C:\\Apps\\tool.exe \"x y\" \"\" z"},
  };
  for (const Case& c : cases) {
    fake::reset();
    launcher::reset_child_command_line_for_tests();
    fake::world().module_file_name = c.module;
    fake::world().command_line = c.own_command_line;
    EXPECT_EQ(fake::utf8(launcher::build_child_command_line()), fake::utf8(c.child_command_line));
  }
}

// Random command lines made of the units that matter to the parser; whatever the user's
// line was, the child parses the same arguments behind the module path.
TEST_F(ChildCommandLine, RoundTripsGeneratedCommandLines) {
  const char16_t alphabet[] = {u' ', u'\t', u'"', u'\\', u'a', u'b', u'\n', u'\v',
                               u'\u00e9', u'\u4e2d', u'/', u':'};
  const std::u16string modules[] = {u"C:\\Apps\\tool.exe", u"C:\\Program Files\\My Tool\\t.exe"};
  std::mt19937 random(20240611);
  for (int round = 0; round < 2000; ++round) {
    std::u16string line = u"tool.exe ";
    size_t length = random() % 40;
    for (size_t i = 0; i < length; ++i) line += alphabet[random() % std::size(alphabet)];

    fake::reset();
    launcher::reset_child_command_line_for_tests();
    fake::world().module_file_name = modules[round % 2];
    fake::world().command_line = line;

    std::vector<std::u16string> expected = fake::split_command_line(line);
    expected[0] = modules[round % 2];
    std::vector<std::u16string> parsed = fake::split_command_line(launcher::build_child_command_line());
    ASSERT_EQ(parsed, expected) << "own command line: " << fake::utf8(line);
  }
}

TEST_F(ChildCommandLine, FitsUpTo32767UnitsAndAbortsBeyond) {
  const std::u16string module = u"C:\\Apps\\tool.exe";
  struct Case {
    const char* what;
    size_t total;  // units of the child command line, terminator not counted
    bool quoted;
    bool fits;
  };
  const Case cases[] = {
      {"one less", 32766, false, true},   {"exact", 32767, false, true},
      {"one more", 32768, false, false},  {"exact, ending in a quote", 32767, true, true},
      {"one more, ending in a quote", 32768, true, false},
  };
  for (const Case& c : cases) {
    fake::reset();
    launcher::reset_child_command_line_for_tests();
    fake::world().module_file_name = module;
    size_t argument_length = c.total - module.size() - 1 - (c.quoted ? 2 : 0);
    std::u16string argument(argument_length, u'x');
    if (c.quoted) argument[0] = u' ';
    fake::world().command_line = u"tool.exe \"" + argument + u"\"";
    if (c.fits) {
      std::u16string built = launcher::build_child_command_line();
      EXPECT_EQ(built.size(), c.total) << c.what;
    } else {
      fake::Ended ended = fake::run_to_end([] { launcher::build_child_command_line(); });
      EXPECT_EQ(ended.kind, fake::Ended::Kind::abort) << c.what;
    }
  }
}

TEST_F(ChildCommandLine, EndsWhenTheSystemCannotSplitOrNameTheExecutable) {
  fake::world().fail("CommandLineToArgvW", 1);
  fake::Ended ended = fake::run_to_end([] { launcher::build_child_command_line(); });
  EXPECT_EQ(ended.kind, fake::Ended::Kind::exit);
  EXPECT_EQ(ended.code, 2);
  EXPECT_EQ(fake::world().out, "Error, couldn't allocate memory.\n");

  fake::reset();
  fake::world().fail("GetModuleFileNameW", 1);
  ended = fake::run_to_end([] { launcher::build_child_command_line(); });
  EXPECT_EQ(ended.kind, fake::Ended::Kind::abort);
  EXPECT_EQ(fake::world().out + fake::world().err, "");
}

// GetModuleFileNameW returns the buffer's size for a path it had to cut: one less fits, the
// size itself and more are a cut path that would start another file.
TEST_F(ChildCommandLine, AnOwnPathThatFillsTheModuleBufferIsACutPathAndEnds) {
  struct Case {
    size_t length;
    bool fits;
  };
  const Case cases[] = {
      {launcher::module_file_name_capacity - 1, true},   // one less: exactly full
      {launcher::module_file_name_capacity, false},      // exact: cut by one unit
      {launcher::module_file_name_capacity + 1, false},  // one more
  };
  for (const Case& c : cases) {
    fake::reset();
    launcher::reset_child_command_line_for_tests();
    std::u16string path = u"C:\\" + std::u16string(c.length - 7, u'd') + u".exe";
    ASSERT_EQ(path.size(), c.length);
    fake::world().module_file_name = path;
    if (c.fits) {
      EXPECT_EQ(std::u16string(launcher::module_file_name()), path) << c.length;
    } else {
      fake::Ended ended = fake::run_to_end([] { launcher::module_file_name(); });
      EXPECT_EQ(ended.kind, fake::Ended::Kind::abort) << c.length;
    }
  }
}

}  // namespace
