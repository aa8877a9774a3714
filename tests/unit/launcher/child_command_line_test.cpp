#include "launcher/child_command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "diagnostics/fatal.h"
#include "launcher/child_command_line_internal.h"
#include "launcher/own_path.h"
#include "tests/fake/fake_system.h"
#include "tests/fake/fresh_process.h"

namespace {

class ChildCommandLine : public ::testing::Test {};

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
      {"three trailing backslashes in a quoted argument", u"a b\\\\\\", u"\"a b\\\\\\\\\\\\\""},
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

// The runtime's argument vector, as main flow passes it.
struct Arguments {
  std::vector<std::u16string> texts;
  std::vector<std::vector<char16_t>> storage;
  std::vector<char16_t*> pointers;

  explicit Arguments(std::vector<std::u16string> arguments) : texts(std::move(arguments)) {
    for (const std::u16string& text : texts) {
      storage.emplace_back(text.begin(), text.end());
      storage.back().push_back(0);
    }
    for (auto& text : storage) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
  int32_t count() const { return static_cast<int32_t>(texts.size()); }
};

bool build(const std::vector<std::u16string>& argv) {
  Arguments arguments(argv);
  return launcher::build_child_command_line(launcher::process_state().child_command_line,
                                            launcher::process_state().own_path, arguments.count(),
                                            arguments.pointers.data());
}

std::u16string built() { return launcher::process_state().child_command_line.line; }

// The file name alone comes first (CreateProcessW gets the full path as the application
// name); the program name the user typed never reaches the child.
TEST_F(ChildCommandLine, PutsTheFileNameFirstAndOneBlankBetweenArguments) {
  struct Case {
    std::u16string module;
    std::vector<std::u16string> argv;
    std::u16string child_command_line;
  };
  const Case cases[] = {
      {u"C:\\Apps\\tool.exe", {u"tool"}, u"tool.exe"},
      {u"C:\\Program Files\\tool.exe", {u"tool.exe"}, u"tool.exe"},
      {u"C:\\Program Files\\My Tool.exe", {u"C:\\Program Files\\My Tool.exe"}, u"\"My Tool.exe\""},
      {u"\\\\server\\share\\tool.exe", {u"tool"}, u"tool.exe"},
      {u"\\\\?\\C:\\deep\\tool.exe", {u"tool"}, u"tool.exe"},
      {u"C:\\Apps\\tool.exe", {u"..\\Apps\\tool.exe", u"a", u"b"}, u"tool.exe a b"},
      {u"C:\\Apps\\tool.exe", {u"my tool", u"x y", u"", u"z"}, u"tool.exe \"x y\" \"\" z"},
      // Arguments the shell's splitter and the C runtime read differently from the user's
      // line: what the runtime gave us is what the child gets, each one argument.
      {u"C:\\Apps\\tool.exe",
       {u"tool", u"x\" exit 7 \"", u"a\"b c"},
       u"tool.exe \"x\\\" exit 7 \\\"\" \"a\\\"b c\""},
  };
  for (const Case& c : cases) {
    fake::start_fresh_process();
    fake::world().module_file_name = c.module;
    ASSERT_TRUE(build(c.argv));
    EXPECT_EQ(fake::utf8(built()), fake::utf8(c.child_command_line));
  }
}

// Random argument vectors made of the units that matter to the parser; whatever they were,
// the child parses the same arguments behind the file name.
TEST_F(ChildCommandLine, RoundTripsGeneratedArguments) {
  const char16_t alphabet[] = {u' ',  u'\t', u'"',      u'\\',     u'a', u'b',
                               u'\n', u'\v', u'\u00e9', u'\u4e2d', u'/', u':'};
  const std::u16string modules[] = {u"C:\\Apps\\tool.exe", u"C:\\Program Files\\My Tool\\my t.exe"};
  const std::u16string names[] = {u"tool.exe", u"my t.exe"};
  std::mt19937 random(20240611);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::u16string> argv = {u"tool.exe"};
    size_t count = random() % 6;
    for (size_t a = 0; a < count; ++a) {
      std::u16string argument;
      size_t length = random() % 10;
      for (size_t i = 0; i < length; ++i) argument += alphabet[random() % std::size(alphabet)];
      argv.push_back(argument);
    }

    fake::start_fresh_process();
    fake::world().module_file_name = modules[round % 2];
    ASSERT_TRUE(build(argv));

    std::vector<std::u16string> expected = argv;
    expected[0] = names[round % 2];
    std::vector<std::u16string> parsed = fake::split_command_line(built());
    std::string shown;
    for (const auto& argument : argv) shown += "[" + fake::utf8(argument) + "]";
    ASSERT_EQ(parsed, expected) << "arguments: " << shown;
  }
}

// Attack (and a user's long start): a line the child cannot be given is refused while
// nothing has been unpacked, rather than ending in an abort after the whole payload was. The
// limit is CreateProcessW's for any program: 32,766 units and the terminator.
TEST_F(ChildCommandLine, FitsUpTo32766UnitsAndIsRefusedBeyond) {
  const std::u16string module = u"C:\\Apps\\tool.exe";
  const size_t name = 8;  // tool.exe
  struct Case {
    const char* what;
    size_t total;  // units of the child command line, terminator not counted
    bool quoted;
    bool fits;
  };
  const Case cases[] = {
      {"one less", 32765, false, true},
      {"exact", 32766, false, true},
      {"one more", 32767, false, false},
      {"far more", 40000, false, false},
      {"exact, ending in a quote", 32766, true, true},
      {"one more, ending in a quote", 32767, true, false},
  };
  for (const Case& c : cases) {
    fake::start_fresh_process();
    fake::world().module_file_name = module;
    size_t argument_length = c.total - name - 1 - (c.quoted ? 2 : 0);
    std::u16string argument(argument_length, u'x');
    if (c.quoted) argument[0] = u' ';
    EXPECT_EQ(build({u"tool.exe", argument}), c.fits) << c.what;
    EXPECT_EQ(built().size(), c.fits ? c.total : 0) << c.what;
  }
  // However long the install path: a line of 32,750 units that reached a plain program
  // reaches the child from 4,000 units deep (it once repeated the whole path, and did not).
  fake::start_fresh_process();
  fake::world().module_file_name = u"C:\\" + std::u16string(3986, u'd') + u"\\tool.exe";
  ASSERT_EQ(fake::world().module_file_name.size(), 3998u);
  std::vector<std::u16string> arguments(1 + 3638, u"argument");
  arguments[0] = u"tool.exe";
  EXPECT_TRUE(build(arguments));
  EXPECT_EQ(built().size(), 32750u);  // tool.exe, then 3,638 times a blank and "argument"
  EXPECT_EQ(fake::utf8(built().substr(0, 18)), "tool.exe argument ");
  EXPECT_EQ(fake::split_command_line(built()).size(), arguments.size());
  // The file name alone can be too long as well.
  fake::start_fresh_process();
  fake::world().module_file_name = u"C:\\" + std::u16string(4000, u'm');
  EXPECT_TRUE(build({u"t", std::u16string(32766 - 4000 - 1, u'a')}));
  EXPECT_FALSE(build({u"t", std::u16string(32766 - 4000, u'a')}));
}

TEST_F(ChildCommandLine, EndsWhenTheSystemCannotNameTheExecutable) {
  fake::world().fail("GetModuleFileNameW", 1);
  fake::Ended ended = fake::run_to_end([] { build({u"tool.exe", u"a"}); });
  EXPECT_EQ(ended.kind, fake::Ended::Kind::abort);
  EXPECT_EQ(fake::world().out + fake::world().err, "");
}

// The child is started by a path of at most start_path_capacity - 1 units: one less than the
// capacity fits; the capacity itself and more end the process rather than start a cut path,
// which would name another file.
TEST_F(ChildCommandLine, AnOwnPathThatFillsTheModuleBufferIsACutPathAndEnds) {
  struct Case {
    size_t length;
    bool fits;
  };
  const Case cases[] = {
      {launcher::start_path_capacity - 1, true},   // one less: exactly full
      {launcher::start_path_capacity, false},      // exact: cut by one unit
      {launcher::start_path_capacity + 1, false},  // one more
  };
  for (const Case& c : cases) {
    fake::start_fresh_process();
    std::u16string path = u"C:\\" + std::u16string(c.length - 7, u'd') + u".exe";
    ASSERT_EQ(path.size(), c.length);
    fake::world().module_file_name = path;
    if (c.fits) {
      EXPECT_EQ(std::u16string(launcher::own_path_to_start(launcher::process_state().own_path)),
                path)
          << c.length;
    } else {
      fake::Ended ended =
          fake::run_to_end([] { launcher::own_path_to_start(launcher::process_state().own_path); });
      EXPECT_EQ(ended.kind, fake::Ended::Kind::abort) << c.length;
    }
  }
}

}  // namespace
