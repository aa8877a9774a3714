// Which host names the launcher can recreate on Windows, and the UTF-8/UTF-16 conversion
// under them.
#include "pack/app/windows_names.h"

#include <gtest/gtest.h>

#include <string>

#include "pack/utf.h"

namespace pack {
namespace {

TEST(WindowsNames, AcceptsOrdinaryNames) {
  for (const char* name :
       {"app.dll", "lib/python3.11/os.py", "console/nested", "CONFIG.SYS", "com10", "lpt0.txt",
        "nul_", ".hidden", "a b/c d.txt", "\xC3\xA9t\xC3\xA9.txt", "\xF0\x9F\x98\x80"}) {
    EXPECT_EQ(windows_name_problem(name), std::nullopt) << name;
  }
}

TEST(WindowsNames, RefusesWhatWindowsCannotCreate) {
  struct Case {
    std::string name;
    const char* reason;
  };
  const Case cases[] = {
      {"CON", "reserves for a device"},
      {"dir/nul.txt", "reserves for a device"},
      {"Aux", "reserves for a device"},
      {"prn.tar.gz", "reserves for a device"},
      {"com1", "reserves for a device"},
      {"LPT9.log", "reserves for a device"},
      {"COM\xC2\xB9", "reserves for a device"},
      {"nul .txt", "reserves for a device"},
      {"conin/CON/x", "reserves for a device"},
      {"file.", "ending in a dot or a blank"},
      {"dir./x", "ending in a dot or a blank"},
      {"blank ", "ending in a dot or a blank"},
      {"a<b", "'<'"},
      {"a>b", "'>'"},
      {"a:b", "':'"},
      {"a\"b", "'\"'"},
      {"a|b", "'|'"},
      {"a?b", "'?'"},
      {"a*b", "'*'"},
      {"back\\slash", "'\\'"},
      {"tab\there", "control character"},
      {std::string("bell\x7").append("x"), "control character"},
      {"bad\xFF", "not valid UTF-8"},
      {"\xED\xA0\x80", "not valid UTF-8"},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    const auto problem = windows_name_problem(c.name);
    ASSERT_TRUE(problem) << c.name;
    EXPECT_NE(problem->find(c.reason), std::string::npos) << c.name << ": " << *problem;
  }
}

TEST(WindowsNames, LengthLimitCountsUtf16Units) {
  // One less, exact, one more than the launcher's 1023 units; "é" is one unit, two bytes,
  // and U+1F600 two units.
  EXPECT_EQ(windows_name_problem(std::string(1023, 'a')), std::nullopt);
  EXPECT_TRUE(windows_name_problem(std::string(1024, 'a')));
  std::string accented;
  for (int i = 0; i < 1023; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(windows_name_problem(accented), std::nullopt);
  std::string emoji;
  for (int i = 0; i < 512; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(windows_name_problem(emoji));
}

TEST(WindowsNames, WarnsOfPathsBeyondTheLauncherBufferUnderATypicalTempDirectory) {
  // About 90 units of unpack directory and a backslash leave 4004 units for the name.
  EXPECT_FALSE(may_exceed_unpack_path(std::u16string(1023, u'a')));
  EXPECT_FALSE(may_exceed_unpack_path(std::u16string(4004, u'a')));
  EXPECT_TRUE(may_exceed_unpack_path(std::u16string(4005, u'a')));
}

TEST(WindowsNames, NotesPathsPastMaxPath) {
  // The same 91 units leave 168 for the name within MAX_PATH.
  EXPECT_FALSE(may_exceed_max_path(std::u16string(168, u'a')));
  EXPECT_TRUE(may_exceed_max_path(std::u16string(169, u'a')));
}

TEST(WindowsNames, FindsNamesEqualButForCase) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(find_case_collision(Names{"a.txt", "b.txt", "lib/a.txt"}), std::nullopt);
  const std::pair<std::string, std::string> readme("Readme.txt", "README.TXT");
  EXPECT_EQ(find_case_collision(Names{"Readme.txt", "x", "README.TXT"}), readme);
  EXPECT_TRUE(find_case_collision(Names{"lib/Sub/a", "LIB/sub/A"}));
  EXPECT_TRUE(find_case_collision(Names{"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"}))
      << "non-ASCII letters fold too";
  // A file where another name needs a directory of the same name but for case.
  EXPECT_TRUE(find_case_collision(Names{"data", "DATA/x"}));
  // Directories that differ in case merge on Windows; their files do not collide.
  EXPECT_EQ(find_case_collision(Names{"Lib/a", "lib/b"}), std::nullopt);
}

TEST(Utf, ConvertsBothWaysAndRefusesMalformedText) {
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::u16string utf16 = u"a\u00E9\u20AC\U0001F600";
  EXPECT_EQ(utf8_to_utf16(utf8), utf16);
  EXPECT_EQ(utf16_to_utf8(utf16), utf8);
  for (const char* bad : {"\x80", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xF4\x90\x80\x80",
                          "\xED\xB0\x80", "\xF8\x88\x80\x80\x80"})
    EXPECT_FALSE(utf8_to_utf16(bad)) << bad;
  EXPECT_FALSE(utf16_to_utf8(u"\xD800"));
  EXPECT_FALSE(utf16_to_utf8(u"\xDC00x"));
  EXPECT_FALSE(utf16_to_utf8(std::u16string(u"\xD83D") + u"x"));
}

}  // namespace
}  // namespace pack
