// The launcher's messages are part of its interface: the exact bytes, on the exact stream,
// with the exact ending.
#include "diagnostics/fatal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/fake/fake_system.h"

namespace {

class Fatal : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

TEST_F(Fatal, SystemErrorLineShapes) {
  struct Case {
    const char* label;
    uint32_t code;
    const char* system_text;  // null: FormatMessageA finds none and returns 0
    const char* line;
  };
  const Case cases[] = {
      {"trailing CR LF", 126, "The specified module could not be found.\r\n",
       "Error, load DLL. ([Error 126] The specified module could not be found.)\n"},
      {"any mix of trailing breaks", 5, "Access is denied.\n\r\n\r",
       "Error, load DLL. ([Error 5] Access is denied.)\n"},
      {"breaks inside stay", 31, "First line.\r\nSecond line.\r\n",
       "Error, load DLL. ([Error 31] First line.\r\nSecond line.)\n"},
      {"only line breaks", 87, "\r\n\r\n", "Error, load DLL. ([Error 87] )\n"},
      {"no system text", 9999, nullptr, "Error, load DLL. ([Error 9999] )\n"},
      {"code above 2^31", 2147483653u, nullptr, "Error, load DLL. ([Error -2147483643] )\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake::reset();
    if (c.system_text != nullptr) fake::world().system_texts[c.code] = c.system_text;
    diagnostics::print_system_error(diagnostics::msg_load_dll, c.code);
    EXPECT_EQ(fake::world().err, c.line);
    EXPECT_EQ(fake::world().out, "");
    // FORMAT_MESSAGE_ALLOCATE_BUFFER | IGNORE_INSERTS | FROM_SYSTEM, in US English.
    EXPECT_EQ(fake::world().calls.front(),
              "FormatMessageA 4864 " + std::to_string(c.code) + " 1033");
  }
}

TEST_F(Fatal, EveryMessageOnItsStreamWithItsEnding) {
  using Kind = fake::Ended::Kind;
  struct Case {
    const char* label;
    std::function<void()> body;
    std::string out;
    std::string err;
    Kind kind;
  };
  using namespace diagnostics;
  const Case cases[] = {
      {"header", [] { fatal_message(msg_no_attached_data); },
       "Error, couldn't find attached data header.\n", "", Kind::exit},
      {"memory", [] { fatal_message(msg_no_memory); }, "Error, couldn't allocate memory.\n", "",
       Kind::exit},
      {"decode", [] { fatal_message(msg_decode_failed); },
       "Error, couldn't decode attached data.\n", "", Kind::exit},
      {"signal handler", [] { fatal_message(msg_signal_handler); },
       "Error, failed to register signal handler.\n", "", Kind::exit},
      {"entry point", [] { fatal_message(msg_entry_point); }, "Error, DLL entry point not found.\n",
       "", Kind::exit},
      {"load DLL", [] { fatal_system_error(msg_load_dll, 126); }, "",
       "Error, load DLL. ([Error 126] The specified module could not be found.)\n", Kind::exit},
      {"unpack", [] { fatal_system_error(msg_unpack_failed, 5); }, "",
       "Error, couldn't unpack file to target path. ([Error 5] Access is denied.)\n", Kind::exit},
      // No full stop of its own: the format follows the message directly.
      {"launch child", [] { fatal_system_error(msg_launch_child, 2); }, "",
       "Error, couldn't launch child ([Error 2] The system cannot find the file specified.)\n",
       Kind::exit},
      {"no program DLL", [] { fatal_error_line(msg_no_program_dll); }, "",
       "Error, the attached archive holds no program DLL.\n", Kind::exit},
      {"executable not held", [] { fatal_system_error(msg_executable_not_held, 32); }, "",
       "Error, couldn't keep the executable from being replaced. ([Error 32] The process cannot "
       "access the file because it is being used by another process.)\n",
       Kind::exit},
      {"executable replaced", [] { fatal_error_line(msg_executable_replaced); }, "",
       "Error, the executable was replaced before the program could start.\n", Kind::exit},
      {"open failed", [] { fatal_open_failed(u"C:\\T\\onefile_1\\lib\\a.lua"); }, "",
       "Error, failed to open 'C:\\T\\onefile_1\\lib\\a.lua' for writing.\n", Kind::exit},
      {"spec", [] { fatal_spec_expansion(u"{HOME}"); }, "",
       "Error, couldn't runtime expand spec '{HOME}'.\n", Kind::abort},
      {"spec with non-ASCII", [] { fatal_spec_expansion(u"{TEMP}\\\u00fc"); }, "",
       "Error, couldn't runtime expand spec '{TEMP}\\\xc3\xbc'.\n", Kind::abort},
      {"no words", [] { abort_process(); }, "", "", Kind::abort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake::reset();
    fake::Ended ended = fake::run_to_end(c.body);
    EXPECT_EQ(ended.kind, c.kind);
    if (c.kind == Kind::exit) {
      EXPECT_EQ(ended.code, 2);
      EXPECT_EQ(fake::world().calls.back(), "exit 2");
    } else {
      EXPECT_EQ(fake::world().calls.back(), "abort");
    }
    EXPECT_EQ(fake::world().out, c.out);
    EXPECT_EQ(fake::world().err, c.err);
  }
}

}  // namespace
