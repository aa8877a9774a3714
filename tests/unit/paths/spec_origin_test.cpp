// What the reason line says chose the unpack directory: the variable the system's temporary
// directory comes from, in the order GetTempPathW looks at them, or the spec itself.
#include "paths/spec_origin.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/fake/fake_system.h"

namespace {

TEST(SpecOrigin, NamesTheVariableOrTheSpecThatChoseTheDirectory) {
  struct Case {
    const char* what;
    std::u16string spec;
    std::map<std::u16string, std::u16string> environment;
    std::string said;
  };
  const std::u16string built_in = u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
  const Case cases[] = {
      {"TEMP alone",
       built_in,
       {{u"TEMP", u"Z:\\tmp\\ro"}, {u"USERPROFILE", u"C:\\users\\me"}},
       "The unpack directory is chosen by TEMP, which is 'Z:\\tmp\\ro'."},
      {"TMP before TEMP",
       built_in,
       {{u"TMP", u"D:\\t"}, {u"TEMP", u"Z:\\tmp\\ro"}},
       "The unpack directory is chosen by TMP, which is 'D:\\t'."},
      {"an empty TMP counts as unset",
       built_in,
       {{u"TMP", u""}, {u"TEMP", u"Z:\\t"}},
       "The unpack directory is chosen by TEMP, which is 'Z:\\t'."},
      {"USERPROFILE last",
       built_in,
       {{u"USERPROFILE", u"C:\\users\\me"}},
       "The unpack directory is chosen by USERPROFILE, which is 'C:\\users\\me'."},
      {"none of them",
       built_in,
       {},
       "The unpack directory is made in the Windows directory, as none of TMP, TEMP and "
       "USERPROFILE is set."},
      {"another spec below {TEMP}, in any letter case",
       u"{temp}\\app",
       {{u"TEMP", u"C:\\t"}},
       "The unpack directory is chosen by TEMP, which is 'C:\\t'."},
      {"a spec of another base",
       u"{CACHE_DIR}\\app\\{RANDOM}",
       {{u"TEMP", u"C:\\t"}},
       "The unpack directory is chosen by the spec '{CACHE_DIR}\\app\\{RANDOM}'."},
      {"{TEMP} later in a spec",
       u"C:\\x{TEMP}",
       {{u"TEMP", u"C:\\t"}},
       "The unpack directory is chosen by the spec 'C:\\x{TEMP}'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fake::world().environment = c.environment;
    diagnostics::Reason reason;
    paths::describe_spec_origin(reason, c.spec.c_str());
    EXPECT_EQ(fake::utf8(reason.text), c.said);
  }
  // After the system's words, as one line; without a spec, nothing.
  fake::reset();
  fake::world().environment = {{u"TEMP", u"Z:\\tmp\\ro"}};
  diagnostics::Reason reason;
  diagnostics::reason_append_system_text(reason, 5);
  paths::describe_spec_origin(reason, built_in.c_str());
  EXPECT_EQ(fake::utf8(reason.text),
            "[Error 5] Access is denied. The unpack directory is chosen by TEMP, which is "
            "'Z:\\tmp\\ro'.");
  diagnostics::Reason none;
  paths::describe_spec_origin(none, nullptr);
  EXPECT_EQ(none.length, 0u);
}

}  // namespace
