#include "paths/spec_expansion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/run_values.h"
#include "launcher/run_values_internal.h"
#include "paths/spec_expansion_internal.h"
#include "tests/fake/fake_system.h"
#include "tests/unit/paths/ending.h"

namespace {

using paths_test::Outcome;
using paths_test::outcome_of;

struct Expansion {
  Outcome outcome;
  bool result;
  std::u16string output;
};

// The executable's path as the launcher would report it: the fake's module file name. The
// per-run values come from the launcher's own source, which takes them from the environment
// unless a fresh run has begun.
const char16_t* module_file_name(void*) { return fake::world().module_file_name.c_str(); }

Expansion expand(const std::u16string& spec, size_t capacity = 4096) {
  std::u16string buffer(capacity, u'#');
  Expansion expansion{Outcome::returned, false, u""};
  launcher::FreshRunValues inherited;  // no fresh run has begun
  expansion.outcome = outcome_of([&] {
    expansion.result = paths::expand_runtime_spec(buffer.data(), spec.c_str(), capacity,
                                                  {module_file_name, nullptr},
                                                  {launcher::run_value_of, &inherited});
  });
  expansion.output = buffer.c_str();
  return expansion;
}

std::u16string& variable(const char16_t* name) { return fake::world().environment[name]; }

bool is_random_text(const std::u16string& text) {
  const std::u16string alphabet =
      u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return text.size() == 11 && text.find_first_not_of(alphabet) == std::u16string::npos;
}

class SpecExpansion : public ::testing::Test {};

TEST_F(SpecExpansion, ExpandsEveryTokenAndScansBraces) {
  auto& world = fake::world();
  world.argv = {u"C:\\a\\App.EXE", u"arg"};
  variable(u"VORLEX_ONEFILE_RANDOM") = u"IQHFT9HQGrI";
  variable(u"VORLEX_ONEFILE_TIME_US") = u"000042";
  variable(u"VORLEX_ONEFILE_START") = u"133000000000000000";
  struct Case {
    std::u16string spec;
    bool result;
    std::u16string output;
  };
  const Case cases[] = {
      {u"", true, u""},
      {u"plain text", true, u"plain text"},
      // tokens
      {u"{TEMP}\\x", true, u"C:\\T\\x"},
      {u"{PROGRAM}", true, u"C:\\a\\App.EXE"},
      {u"{PROGRAM_BASE}", true, u"C:\\a\\App"},
      {u"{PROGRAM_DIR}\\lib", true, u"C:\\Apps\\lib"},
      {u"{PID}", true, u"4242"},
      {u"{HOME}\\.cache", true, u"C:\\users\\me\\.cache"},
      {u"{CACHE_DIR}", true, u"C:\\users\\me\\AppData\\Local"},
      {u"{RANDOM}", true, u"IQHFT9HQGrI"},
      {u"{TIME_US}", true, u"000042"},
      {u"{TIME}", true, u"133000000000000000"},
      {u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", true,
       u"C:\\T\\onefile_4242_000042_IQHFT9HQGrI"},
      // names fold A-Z only
      {u"{temp}", true, u"C:\\T"},
      {u"{Temp}|{tIME_us}|{program_base}", true, u"C:\\T|000042|C:\\a\\App"},
      {u"{PROGRAM_D\u0130R}", false, u""},
      // unknown and empty names stop the expansion behind the text before them
      {u"ab{TEMPX}cd", false, u"ab"},
      {u"ab{}cd", false, u"ab"},
      {u"ab{ PID}", false, u"ab"},
      // the scanner's states
      {u"abc{TEMP", true, u"abc"},
      {u"{x{PID}", true, u"4242"},
      {u"a}b{PID}}", true, u"a}b4242}"},
      {u"{{{PID}", true, u"4242"},
  };
  for (const Case& c : cases) {
    Expansion e = expand(c.spec);
    EXPECT_EQ(e.outcome, Outcome::returned) << fake::utf8(c.spec);
    EXPECT_EQ(e.result, c.result) << fake::utf8(c.spec);
    EXPECT_EQ(e.output, c.output) << fake::utf8(c.spec);
  }
}

TEST_F(SpecExpansion, TrimsTrailingBackslashesAfterFolderTokens) {
  struct Case {
    std::u16string temp;
    std::u16string profile;
    std::u16string spec;
    std::u16string output;
  };
  const Case cases[] = {
      {u"C:\\T\\", u"", u"{TEMP}\\x", u"C:\\T\\x"},
      {u"C:\\T", u"", u"{TEMP}\\x", u"C:\\T\\x"},
      {u"C:\\T\\\\", u"", u"{TEMP}\\x", u"C:\\T\\x"},
      {u"C:\\", u"", u"{TEMP}\\x", u"C:\\x"},
      {u"", u"C:\\", u"{HOME}", u"C:"},
      {u"", u"C:\\", u"{HOME}\\{HOME}", u"C:\\C:"},
      // an empty value lets the trim take the literal backslashes before the token
      {u"", u"", u"a\\\\{HOME}b", u"ab"},
      // tokens without the trim keep them
      {u"", u"", u"a\\{PID}\\", u"a\\4242\\"},
  };
  for (const Case& c : cases) {
    fake::reset();
    fake::world().temp_path = c.temp;
    fake::world().shell_folders[sys::csidl_profile] = c.profile;
    Expansion e = expand(c.spec);
    EXPECT_TRUE(e.result) << fake::utf8(c.spec);
    EXPECT_EQ(e.output, c.output) << fake::utf8(c.temp + u" " + c.profile + u" " + c.spec);
  }
}

TEST_F(SpecExpansion, LiteralTextThatDoesNotFitFailsAndATokenValueEndsTheProcess) {
  struct Case {
    std::u16string spec;
    size_t capacity;
    Outcome outcome;
    bool result;
    std::u16string output;
  };
  const std::u16string name1023(1023, u'N');
  const std::u16string name1024(1024, u'N');
  const Case cases[] = {
      {u"abcd", 5, Outcome::returned, true, u"abcd"},
      {u"abcde", 5, Outcome::returned, false, u"abcd"},
      {u"a{PID}", 6, Outcome::returned, true, u"a4242"},
      {u"ab{PID}", 6, Outcome::aborted, false, u""},
      {u"{RANDOM}", 11, Outcome::aborted, false, u""},
      {u"x{HOME}", 12, Outcome::aborted, false, u""},
      {u"{PROGRAM_BASE}", 8, Outcome::aborted, false, u""},
      // {TEMP} that cannot be had (here: it does not fit the room) appends nothing and fails
      {u"ab{TEMP}c", 6, Outcome::returned, false, u"ab"},
      // token names: 1023 units fit the name buffer, 1024 do not; neither is a known name
      {u"x{" + name1023 + u"}", 4096, Outcome::returned, false, u"x"},
      {u"x{" + name1024 + u"}", 4096, Outcome::returned, false, u"x"},
      {u"x{" + name1023, 4096, Outcome::returned, true, u"x"},
  };
  fake::world().argv = {u"C:\\a\\App.exe"};
  for (const Case& c : cases) {
    Expansion e = expand(c.spec, c.capacity);
    std::string label = fake::utf8(c.spec.substr(0, 20)) + " / " + std::to_string(c.capacity);
    EXPECT_EQ(e.outcome, c.outcome) << label;
    if (c.outcome == Outcome::returned) {
      EXPECT_EQ(e.result, c.result) << label;
      EXPECT_EQ(e.output, c.output) << label;
    }
  }
}

TEST_F(SpecExpansion, ProgramBaseLooksOnlyAtTheProgramName) {
  struct Case {
    std::u16string program;
    std::u16string spec;
    std::u16string output;
  };
  const Case cases[] = {
      {u"C:\\a\\App.EXE", u"{PROGRAM_BASE}", u"C:\\a\\App"},
      {u"App.Exe", u"{PROGRAM_BASE}", u"App"},
      {u"app", u"{PROGRAM_BASE}", u"app"},
      {u".exe", u"{PROGRAM_BASE}", u""},
      {u"app.exe.bak", u"{PROGRAM_BASE}", u"app.exe.bak"},
      {u"exe", u"x.{PROGRAM_BASE}", u"x.exe"},
      {u"", u"[{PROGRAM}]", u"[]"},
  };
  for (const Case& c : cases) {
    fake::world().argv = {c.program};
    Expansion e = expand(c.spec);
    EXPECT_TRUE(e.result) << fake::utf8(c.program);
    EXPECT_EQ(e.output, c.output) << fake::utf8(c.program + u" " + c.spec);
  }
  fake::world().argv.clear();  // __wargv[0] is null
  EXPECT_EQ(expand(u"{PROGRAM}").outcome, Outcome::aborted);
}

// The executable's own directory, whatever name the user typed: parent and child, whose
// first arguments differ, must arrive at the same directory.
TEST_F(SpecExpansion, ProgramDirIsTheExecutablesDirectoryNotTheTypedName) {
  struct Case {
    std::u16string module;
    std::u16string spec;
    std::u16string output;
  };
  const Case cases[] = {
      {u"C:\\a\\b.exe", u"{PROGRAM_DIR}", u"C:\\a"},
      {u"C:\\b.exe", u"{PROGRAM_DIR}", u"C:"},
      {u"b.exe", u"{PROGRAM_DIR}", u"b.exe"},
      {u"C:/a/b.exe", u"{PROGRAM_DIR}", u"C:/a/b.exe"},
      {u"C:\\a\\b.exe", u"x\\{PROGRAM_DIR}", u"x\\C:\\a"},
  };
  for (const Case& c : cases) {
    fake::reset();
    fake::world().module_file_name = c.module;
    fake::world().argv = {u"typed"};
    Expansion e = expand(c.spec);
    EXPECT_TRUE(e.result) << fake::utf8(c.module);
    EXPECT_EQ(e.output, c.output) << fake::utf8(c.module + u" " + c.spec);
  }
}

TEST_F(SpecExpansion, PidPrefersTheParentVariableAndNeverWritesIt) {
  struct Case {
    bool set;
    std::u16string parent;
    Outcome outcome;
    std::u16string output;
  };
  const Case cases[] = {
      {false, u"", Outcome::returned, u"4242"},
      {true, u"", Outcome::returned, u"4242"},  // empty reads as absent
      {true, u"42", Outcome::returned, u"42"},
      {true, u"2147483647", Outcome::returned, u"2147483647"},
      // Only the form the parent role writes: another spelling of the same id must not
      // give another directory name.
      {true, u"0042", Outcome::aborted, u""},
      {true, u"0", Outcome::aborted, u""},
      {true, u"+42", Outcome::aborted, u""},
      {true, u" 42", Outcome::aborted, u""},
      {true, u"42 ", Outcome::aborted, u""},
      {true, u"2147483648", Outcome::aborted, u""},
      {true, u"12345678901", Outcome::aborted, u""},
      {true, u"12a", Outcome::aborted, u""},
      {true, u"-12", Outcome::aborted, u""},
      {true, u"\u0663", Outcome::aborted, u""},  // another script's digit
  };
  for (const Case& c : cases) {
    fake::reset();
    if (c.set) variable(u"VORLEX_ONEFILE_PARENT") = c.parent;
    Expansion e = expand(u"{PID}");
    EXPECT_EQ(e.outcome, c.outcome) << fake::utf8(c.parent);
    if (c.outcome == Outcome::returned) {
      EXPECT_EQ(e.output, c.output) << fake::utf8(c.parent);
    }
    EXPECT_EQ(fake::world().count("SetEnvironmentVariableW"), 0);
  }
  fake::reset();
  fake::world().process_id = 0x80000004;  // "%ld" reads the DWORD as Windows' 32-bit long
  EXPECT_EQ(expand(u"{PID}").output, u"-2147483644");
}

TEST_F(SpecExpansion, ShellFolderFailureLeavesTheBufferAndFailsTheExpansion) {
  char16_t buffer[64] = u"pre:";
  EXPECT_TRUE(paths::append_shell_folder(buffer, sys::csidl_local_appdata, 64));
  EXPECT_EQ(std::u16string(buffer), u"pre:C:\\users\\me\\AppData\\Local");
  EXPECT_EQ(fake::world().count_call("SHGetFolderPathW 28 0"), 1);

  fake::world().shell_folders.erase(sys::csidl_profile);
  char16_t unchanged[64] = u"pre:";
  EXPECT_FALSE(paths::append_shell_folder(unchanged, sys::csidl_profile, 64));
  EXPECT_EQ(std::u16string(unchanged), u"pre:");
  Expansion e = expand(u"x{HOME}y");
  EXPECT_FALSE(e.result);
  EXPECT_EQ(e.output, u"x");
  fake::world().fail("SHGetFolderPathW", 1, 0, true);
  EXPECT_FALSE(expand(u"{CACHE_DIR}").result);
}

// The profile folder comes from userenv, never from the shell, whose loading would bring
// user32, gdi32 and ole32 into the parent for the one folder the directory cache starts with.
TEST_F(SpecExpansion, HomeIsTheUserProfileDirectoryWithoutTheShell) {
  EXPECT_EQ(expand(u"{HOME}\\x").output, u"C:\\users\\me\\x");
  EXPECT_EQ(fake::world().count_call("GetUserProfileDirectoryW 260"), 1);
  EXPECT_EQ(fake::world().count("SHGetFolderPathW"), 0);

  fake::reset();
  fake::world().fail("GetUserProfileDirectoryW", 1);
  Expansion e = expand(u"x{HOME}y");
  EXPECT_FALSE(e.result);
  EXPECT_EQ(e.output, u"x");
  EXPECT_EQ(fake::world().count("SHGetFolderPathW"), 0);
}

TEST_F(SpecExpansion, RandomTextIsTheBase64urlOfTheEightBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::u16string text;
  };
  const Case cases[] = {
      {{0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2}, u"IQHFT9HQGrI"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, u"AAAAAAAAAAA"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, u"__________8"},  // 4 bits, 2 zeros
      {{0xFB, 0xEF, 0xBE, 0xFB, 0xEF, 0xBE, 0xFB, 0xEF}, u"----------8"},
      {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0xA4}, u"ABCDEFGHIKQ"},
  };
  for (const Case& c : cases) {
    char16_t text[12];
    launcher::random_text_from_bytes(c.bytes.data(), text);
    EXPECT_EQ(std::u16string(text), c.text) << fake::utf8(c.text);
  }
}

// Attack: another user of the machine predicts the unpack directory's name and makes it
// first. The name's random part must come from the system's cryptographic generator, never
// from the counter, the process id or an address, which an observer can reconstruct.
TEST_F(SpecExpansion, RandomComesFromTheSystemsGeneratorOrNotAtAll) {
  auto& world = fake::world();
  world.random_bytes = {0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0xA4};
  Expansion drawn = expand(u"x_{RANDOM}");
  ASSERT_TRUE(drawn.result);
  EXPECT_EQ(drawn.output, u"x_ABCDEFGHIKQ");
  EXPECT_EQ(variable(u"VORLEX_ONEFILE_RANDOM"), u"ABCDEFGHIKQ");
  EXPECT_EQ(world.count_call("RtlGenRandom 8"), 1);
  EXPECT_EQ(world.count("RtlGenRandom"), 1);
  EXPECT_EQ(world.count("GetCurrentProcessId"), 0);

  // An inherited value is taken as it is: the child never calls the generator.
  fake::reset();
  variable(u"VORLEX_ONEFILE_RANDOM") = u"IQHFT9HQGrI";
  EXPECT_EQ(expand(u"{RANDOM}").output, u"IQHFT9HQGrI");
  EXPECT_EQ(fake::world().count("RtlGenRandom"), 0);

  // A generator that fails gives no name at all rather than a guessable one.
  fake::reset();
  fake::world().fail("RtlGenRandom", 1);
  Expansion failed = expand(u"x_{RANDOM}_y");
  EXPECT_EQ(failed.outcome, Outcome::returned);
  EXPECT_FALSE(failed.result);
  EXPECT_EQ(failed.output, u"x_");
  EXPECT_EQ(fake::world().environment.count(u"VORLEX_ONEFILE_RANDOM"), 0u);
  EXPECT_EQ(fake::world().count("SetEnvironmentVariableW"), 0);
}

TEST_F(SpecExpansion, DrawnValuesArePublishedAndReadBack) {
  auto& world = fake::world();
  world.file_time = 133000000000000000;  // the first microsecond of a second
  Expansion first = expand(u"{TIME_US}_{RANDOM}_{TIME}");
  ASSERT_TRUE(first.result);
  EXPECT_EQ(first.output.substr(0, 7), u"000000_");
  EXPECT_TRUE(is_random_text(variable(u"VORLEX_ONEFILE_RANDOM")));
  EXPECT_EQ(first.output, u"000000_" + variable(u"VORLEX_ONEFILE_RANDOM") + u"_133000000000000000");
  EXPECT_EQ(variable(u"VORLEX_ONEFILE_TIME_US"), u"000000");
  EXPECT_EQ(variable(u"VORLEX_ONEFILE_START"), u"133000000000000000");

  world.file_time = 133000000001234567;
  world.random_bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  Expansion second = expand(u"{TIME_US}_{RANDOM}_{TIME}");
  EXPECT_EQ(second.output, first.output);
  EXPECT_EQ(world.count("SetEnvironmentVariableW"), 3);
  EXPECT_EQ(world.count("GetSystemTimeAsFileTime"), 2);  // {TIME_US} and {TIME}, each its own
}

TEST_F(SpecExpansion, InheritedValuesAreTakenOnlyInTheFormTheLauncherWrites) {
  struct Case {
    const char16_t* variable;
    const char16_t* token;
    std::u16string inherited;
    bool kept;
  };
  const Case cases[] = {
      {u"VORLEX_ONEFILE_RANDOM", u"{RANDOM}", u"IQHFT9HQGrI", true},
      {u"VORLEX_ONEFILE_RANDOM", u"{RANDOM}", u"U_V8Zjed-3w", true},
      {u"VORLEX_ONEFILE_RANDOM", u"{RANDOM}", u"IQHFT9HQGr", false},
      {u"VORLEX_ONEFILE_RANDOM", u"{RANDOM}", u"IQHFT9HQGrIx", false},
      {u"VORLEX_ONEFILE_RANDOM", u"{RANDOM}", u"..\\..\\evil", false},
      {u"VORLEX_ONEFILE_RANDOM", u"{RANDOM}", u"IQHFT9HQGr=", false},
      {u"VORLEX_ONEFILE_RANDOM", u"{RANDOM}", u"IQHFT9HQGr\u00C4", false},
      {u"VORLEX_ONEFILE_TIME_US", u"{TIME_US}", u"000042", true},
      {u"VORLEX_ONEFILE_TIME_US", u"{TIME_US}", u"999999", true},
      {u"VORLEX_ONEFILE_TIME_US", u"{TIME_US}", u"42", false},
      {u"VORLEX_ONEFILE_TIME_US", u"{TIME_US}", u"0000042", false},
      {u"VORLEX_ONEFILE_TIME_US", u"{TIME_US}", u"-00042", false},
      {u"VORLEX_ONEFILE_TIME_US", u"{TIME_US}", u"\\..\\x", false},
      {u"VORLEX_ONEFILE_START", u"{TIME}", u"133000000000000000", true},
      {u"VORLEX_ONEFILE_START", u"{TIME}", u"0", true},
      {u"VORLEX_ONEFILE_START", u"{TIME}", u"9223372036854775807", true},
      {u"VORLEX_ONEFILE_START", u"{TIME}", u"9223372036854775808", false},
      {u"VORLEX_ONEFILE_START", u"{TIME}", u"12345678901234567890", false},
      {u"VORLEX_ONEFILE_START", u"{TIME}", u"-1", false},
      {u"VORLEX_ONEFILE_START", u"{TIME}", u"+1", false},
      {u"VORLEX_ONEFILE_START", u"{TIME}", u"1\\..\\..", false},
  };
  for (const Case& c : cases) {
    fake::reset();
    fake::world().file_time = 133000000001234567;
    variable(c.variable) = c.inherited;
    Expansion e = expand(c.token);
    std::string label = fake::utf8(std::u16string(c.token) + u" " + c.inherited);
    ASSERT_TRUE(e.result) << label;
    if (c.kept) {
      EXPECT_EQ(e.output, c.inherited) << label;
      EXPECT_EQ(fake::world().count("SetEnvironmentVariableW"), 0) << label;
    } else {
      // A fresh draw, published for the child in place of the malformed value.
      EXPECT_NE(e.output, c.inherited) << label;
      EXPECT_EQ(variable(c.variable), e.output) << label;
      if (c.token == std::u16string(u"{RANDOM}")) {
        EXPECT_TRUE(is_random_text(e.output)) << label;
      }
      if (c.token == std::u16string(u"{TIME_US}")) {
        EXPECT_EQ(e.output, u"123456") << label;
      }
      if (c.token == std::u16string(u"{TIME}")) {
        EXPECT_EQ(e.output, u"133000000001234567") << label;
      }
    }
  }
}

}  // namespace

TEST_F(SpecExpansion, ATempDirectoryThatCannotBeHadFailsRatherThanUnpackingInTheDriveRoot) {
  fake::world().fail("GetTempPathW", 1, 0);
  Expansion e = expand(paths::unpack_directory_spec);
  EXPECT_EQ(e.outcome, Outcome::returned);
  EXPECT_FALSE(e.result);
  EXPECT_EQ(e.output, u"");
}

namespace {

// A source of per-run values that names each token it is asked for, and fails for {TIME}.
std::u16string asked;

bool named_run_value(void*, spec_language::Token token,
                     char16_t (&value)[paths::run_value_capacity]) {
  const char16_t* name = spec_language::token_info(token).name;
  asked += std::u16string(name) + u";";
  if (token == spec_language::Token::time) return false;
  std::u16string text = u"<" + std::u16string(name) + u">";
  text.copy(value, text.size());
  value[text.size()] = 0;
  return true;
}

}  // namespace

// The expansion asks the source it is given for every per-run value, once per token and in
// the spec's order, and looks into the environment for none of them itself.
TEST_F(SpecExpansion, PerRunValuesComeFromTheSourcePassedIn) {
  struct Case {
    std::u16string spec;
    bool result;
    std::u16string output;
    std::u16string asked;
  };
  const Case cases[] = {
      {u"{TEMP}\\r_{pid}_{RANDOM}_{Time_Us}", true, u"C:\\T\\r_<PID>_<RANDOM>_<TIME_US>",
       u"PID;RANDOM;TIME_US;"},
      {u"{RANDOM}{RANDOM}", true, u"<RANDOM><RANDOM>", u"RANDOM;RANDOM;"},
      {u"{PROGRAM}|{HOME}", true, u"C:\\Apps\\App.exe|C:\\users\\me", u""},
      {u"a{PID}b{TIME}c{RANDOM}", false, u"a<PID>b", u"PID;TIME;"},
  };
  fake::world().argv = {u"C:\\Apps\\App.exe"};
  for (const Case& c : cases) {
    asked.clear();
    char16_t output[256];
    EXPECT_EQ(paths::expand_runtime_spec(output, c.spec.c_str(), 256, {module_file_name, nullptr},
                                         {named_run_value, nullptr}),
              c.result)
        << fake::utf8(c.spec);
    EXPECT_EQ(std::u16string(output), c.output) << fake::utf8(c.spec);
    EXPECT_EQ(asked, c.asked) << fake::utf8(c.spec);
  }
  EXPECT_EQ(fake::world().count("GetEnvironmentVariableW"), 0);
  EXPECT_EQ(fake::world().count("SetEnvironmentVariableW"), 0);
  // A value that does not fit ends the process, as every token value does.
  EXPECT_EQ(outcome_of([] {
              char16_t output[8];
              paths::expand_runtime_spec(output, u"ab{RANDOM}", 8, {module_file_name, nullptr},
                                         {named_run_value, nullptr});
            }),
            Outcome::aborted);
}
