// Names reach the terminal only escaped: in every refusal of the packer, in --list and in
// every refusal of --extract, whoever made the directory or the executable.
#include "pack/printable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hostile_executable.h"
#include "pack/utf.h"
#include "pe_builder.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace pack {
namespace {

namespace fs = std::filesystem;
using testing::run_pack;
using testing::TempDir;
using testing::ToolRun;

TEST(PrintableName, EscapesEveryTerminalControlAndNothingElse) {
  struct Case {
    std::string name, shown;
  };
  // The cases sit on the edges of the escaped ranges: U+0080 and U+009F are escaped but U+00A0 is
  // not, U+202A to U+202E and U+2066 to U+2069 are but U+2029 and U+2065 are not. Some literals
  // are split because a hex escape would swallow the letters or digits after it, such as the "e"
  // of "exe".
  const std::vector<Case> cases = {
      {"plain.txt", "plain.txt"},
      {"a\nb", "a\\x0Ab"},
      {"\r\x1B[2J\x07", "\\x0D\\x1B[2J\\x07"},
      {"del\x7F", "del\\x7F"},
      {"c1 \xC2\x80 \xC2\x9B \xC2\x9F", "c1 \\u0080 \\u009B \\u009F"},
      {"not c1 \xC2\xA0\xC3\xA9", "not c1 \xC2\xA0\xC3\xA9"},
      {"\xE2\x80\xAE"
       "exe.txt",
       "\\u202Eexe.txt"},  // right-to-left override
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202A\\u202B\\u202C\\u202D"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      {"marks stay \xE2\x80\x8F\xE2\x80\x8D\xE2\x80\xA9\xE2\x81\xA5",
       "marks stay \xE2\x80\x8F\xE2\x80\x8D\xE2\x80\xA9\xE2\x81\xA5"},
      {"\xE6\x96\x87\xE4\xBB\xB6 \xF0\x9F\x98\x80", "\xE6\x96\x87\xE4\xBB\xB6 \xF0\x9F\x98\x80"},
      {"raw C1 byte \x9B"
       "31m",
       "raw C1 byte \\x9B31m"},
      {"bad \xFF \xC0\xAF \xED\xA0\x80 \xE2\x80",
       "bad \\xFF \\xC0\\xAF \\xED\\xA0\\x80 \\xE2\\x80"},
      {"already \\x1B shown", "already \\x1B shown"},
  };
  for (const Case& c : cases) {
    const std::string shown = printable_name(c.name);
    EXPECT_EQ(shown, c.shown) << c.shown;
    EXPECT_TRUE(utf8_to_utf16(shown).has_value()) << c.shown;
    // This holds only because a backslash is left as it is. The price is that a name spelled with
    // the text \x1B and one holding the byte 0x1B are shown alike.
    EXPECT_EQ(printable_name(shown), shown) << "escaping twice changes nothing: " << c.shown;
  }
}

// The first terminal control in `text` other than the line feeds that end its lines.
std::string first_control(const std::string& text) {
  // The sequences are looked for at every byte offset; an empty result means that nothing was
  // found.
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned matters: where char is signed, the bytes of any non-ASCII name would be negative
    // and so count as below 0x20.
    const unsigned char c = text[i];
    if ((c < 0x20 && c != '\n') || c == 0x7F) return "byte " + std::to_string(c);
    // These are samples (U+009B, U+202E, U+2066), not the whole ranges. A hostile name with
    // another such character needs its sequence added here, or a raw copy of it passes unnoticed.
    for (const char* sequence : {"\xC2\x9B", "\xE2\x80\xAE", "\xE2\x81\xA6"})
      if (text.compare(i, std::string(sequence).size(), sequence) == 0) return "sequence";
  }
  return "";
}

const std::u16string escape_and_override = u"\x1B]0;owned\x07\r\x009B\x202E";

// The names are put straight into an executable, since the packer itself would refuse them.
// Listing must succeed and show them escaped, while extraction must refuse the same file with exit
// code 2.
TEST(PrintableName, ExtractAndListQuoteHostileEntryNamesEscaped) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<testing::HostileEntry> entries;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a name that leaves the directory",
       {{u"main.dll", ""}, {u"..\\" + escape_and_override, "evil"}},
       "not a plain relative name"},
      {"a name twice",
       {{u"main.dll", ""}, {escape_and_override, "1"}, {escape_and_override, "2"}},
       "appears more than once"},
  };
  for (const Case& c : cases) {
    const std::string executable =
        testing::write_hostile_executable(dir / "hostile.exe", c.entries);
    const ToolRun list = run_pack({"--list", executable});
    EXPECT_EQ(list.code, 0) << c.what;
    EXPECT_EQ(first_control(list.out), "") << c.what << ": " << list.out;
    EXPECT_NE(list.out.find("\\x1B]0;owned\\x07\\x0D\\u009B\\u202E"), std::string::npos)
        << list.out;

    const ToolRun extract = run_pack({"--extract", executable, dir / "back"});
    EXPECT_EQ(extract.code, 2) << c.what;
    EXPECT_NE(extract.err.find(c.reason), std::string::npos) << c.what << ": " << extract.err;
    EXPECT_NE(extract.err.find("\\x1B]0;owned\\x07\\x0D\\u009B\\u202E"), std::string::npos)
        << c.what << ": " << extract.err;
    EXPECT_EQ(first_control(extract.err), "") << c.what << ": " << extract.err;
    // One line feed means that the refusal is a single line, which first_control cannot tell
    // because it lets line feeds pass.
    EXPECT_EQ(std::count(extract.err.begin(), extract.err.end(), '\n'), 1) << extract.err;
    // The next case extracts to the same place and must not meet what this one left; removing a
    // directory that was not created is no error.
    fs::remove_all(dir / "back");
  }
}

TEST(PrintableName, PackerRefusalsAndWarningsQuoteNamesEscaped) {
  // Characters Windows allows in a name, so that the refusal is for the reason of the case.
  const std::string hostile = "\xE2\x80\xAE\xC2\x9B[8m";
  struct Case {
    const char* what;
    std::vector<std::string> names;  // below the application directory
    std::string reason;
  };
  // The first case needs a file system that tells names apart by letter case, as both files must
  // exist at once. In the last one the hostile text names a directory and the refused name lies
  // below it.
  const std::vector<Case> cases = {
      // Both names of a pair are quoted; the first used to be printed raw.
      {"names equal but for case", {hostile + "A", hostile + "a"}, "differs only in letter case"},
      {"a control character", {hostile + "\r"}, "control character"},
      {"a device name", {hostile + "/con"}, "device"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, so that a name from an earlier case cannot cause the
    // refusal.
    TempDir dir;
    const std::string stub = dir.write("stub.exe", testing::build_stub());
    dir.write("app/main.dll", testing::build_program_dll());
    for (const std::string& name : c.names) dir.write("app/" + name, "x");
    const ToolRun run =
        run_pack({"--stub", stub, "--main", "main.dll", "-o", dir / "out.exe", dir / "app"});
    EXPECT_EQ(run.code, 2) << c.what;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find("\\u202E\\u009B[8m"), std::string::npos) << c.what << ": " << run.err;
    // The search above is content with one escaped name; this check catches the other name of a
    // pair if it is printed raw.
    EXPECT_EQ(first_control(run.err), "") << c.what << ": " << run.err;
  }

  // A usage error quotes the argument it refuses, also escaped.
  const ToolRun usage = run_pack({"--level", "\x1B[2J"});
  // The value of the option is refused by itself, so no stub or application is needed here.
  EXPECT_EQ(usage.code, 2);
  EXPECT_NE(usage.err.find("\\x1B[2J"), std::string::npos) << usage.err;
  EXPECT_EQ(first_control(usage.err), "") << usage.err;
}

}  // namespace
}  // namespace pack
