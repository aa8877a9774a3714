#include "paths/long_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake/fake_system.h"

namespace {

// The units of a path that fills `total` units of the long form with its terminator.
std::u16string drive_path_filling(size_t total) {
  const size_t prefix = 4;  // \\?\ before the path
  return u"C:\\" + std::u16string(total - 1 - prefix - 3, u'd');
}

TEST(LongPath, EachPathFormGetsItsPrefixOnceAndNothingElseChanges) {
  struct Case {
    std::u16string path;
    bool fits;
    std::u16string long_form;
  };
  const std::u16string full = drive_path_filling(paths::long_path_capacity);
  // A share's path that fills the capacity once "\\" has become "\\?\UNC\".
  const std::u16string share = u"\\\\" + std::u16string(paths::long_path_capacity - 9, u's');
  const Case cases[] = {
      {u"C:\\Users\\me\\run", true, u"\\\\?\\C:\\Users\\me\\run"},
      {u"\\\\server\\share\\run", true, u"\\\\?\\UNC\\server\\share\\run"},
      {u"\\\\?\\C:\\already", true, u"\\\\?\\C:\\already"},
      {u"\\\\?\\UNC\\server\\share", true, u"\\\\?\\UNC\\server\\share"},
      {u"C:\\a\\..\\b. ", true, u"\\\\?\\C:\\a\\..\\b. "},  // names are not normalized
      {full, true, u"\\\\?\\" + full},                      // exactly the capacity
      {full + u"d", false, u""},                            // one unit past it
      {share, true, u"\\\\?\\UNC\\" + share.substr(2)},
      {share + u"s", false, u""},
  };
  for (const Case& c : cases) {
    std::vector<char16_t> out(paths::long_path_capacity, u'#');
    EXPECT_EQ(paths::to_long_form(c.path.c_str(), out.data()), c.fits) << fake::utf8(c.path);
    EXPECT_EQ(std::u16string(out.data()), c.long_form) << fake::utf8(c.path);
  }
}

TEST(LongPath, OnlyDotAndDotDotAreTheListingsOwnNames) {
  struct Case {
    std::u16string name;
    bool dots;
  };
  const Case cases[] = {{u".", true},    {u"..", true},  {u"...", false}, {u".a", false},
                        {u"..a", false}, {u"a.", false}, {u"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(paths::is_dot_or_dot_dot(c.name.c_str()), c.dots) << fake::utf8(c.name);
  }
}

}  // namespace
