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

// A GUI program started from the desktop has no standard handles: an ending that its stream
// cannot take is shown in a box titled with the executable's name, with the same words; user32
// is loaded for it then and never before. With a stream that takes the line, nothing changes
// but the reason line after it.
TEST_F(Fatal, AnEndingItsStreamCannotTakeIsShownInABoxAndOnlyThen) {
  using namespace diagnostics;
  static Reason reason;
  reason = Reason{};
  reason_append_narrow(reason, "The unpack directory is chosen by TEMP, which is '");
  reason_append(reason, u"Z:\\tmp\\r\u00f6");
  reason_append_narrow(reason, "'.");
  const std::string reason_line =
      "The unpack directory is chosen by TEMP, which is "
      "'Z:\\tmp\\r\xc3\xb6'.";
  struct Case {
    const char* label;
    std::function<void()> body;
    bool on_stdout;
    std::string line;
    bool with_reason;
  };
  const Case cases[] = {
      {"plain message", [] { fatal_message(msg_no_attached_data); }, true,
       "Error, couldn't find attached data header.", false},
      {"own error line", [] { fatal_error_line(msg_no_program_dll); }, false,
       "Error, the attached archive holds no program DLL.", false},
      {"system error", [] { fatal_system_error(msg_load_dll, 126); }, false,
       "Error, load DLL. ([Error 126] The specified module could not be found.)", false},
      {"system error with a reason", [] { fatal_system_error(msg_unpack_failed, 5, &reason); },
       false, "Error, couldn't unpack file to target path. ([Error 5] Access is denied.)", true},
      {"system error without a system text", [] { fatal_system_error(msg_load_dll, 9999); }, false,
       "Error, load DLL. ([Error 9999] )", false},
      {"open failed with a reason", [] { fatal_open_failed(u"C:\\T\\\u00e9\\a.dll", &reason); },
       false, "Error, failed to open 'C:\\T\\\xc3\xa9\\a.dll' for writing.", true},
      {"directory exists", [] { fatal_unpack_directory_exists(u"C:\\T\\x", &reason); }, false,
       "Error, the unpack directory 'C:\\T\\x' exists already.", true},
      {"spec", [] { fatal_spec_expansion(u"{HOME}"); }, false,
       "Error, couldn't runtime expand spec '{HOME}'.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = c.line + (c.with_reason ? "\n" + reason_line : "");

    // The stream takes it: the lines as before, no box, no user32.
    fake::reset();
    fake::run_to_end(c.body);
    fake::World& w = fake::world();
    EXPECT_EQ(c.on_stdout ? w.out : w.err,
              c.line + "\n" + (c.with_reason ? reason_line + "\n" : ""));
    EXPECT_EQ(c.on_stdout ? w.err : w.out, "");
    EXPECT_TRUE(w.message_boxes.empty());
    EXPECT_EQ(w.count_call("LoadLibraryExW user32.dll 2048"), 0);

    // It does not: the same text in a box, nothing on either stream, the same ending.
    fake::reset();
    fake::World& gui = fake::world();
    gui.module_file_name = u"C:\\Users\\me\\Downloads\\My App.exe";
    (c.on_stdout ? gui.out_usable : gui.err_usable) = false;
    fake::Ended ended = fake::run_to_end(c.body);
    EXPECT_EQ(gui.out + gui.err, "");
    ASSERT_EQ(gui.message_boxes.size(), 1u);
    EXPECT_EQ(fake::utf8(gui.message_boxes[0].title), "My App.exe");
    EXPECT_EQ(fake::utf8(gui.message_boxes[0].text), text);
    EXPECT_EQ(gui.count_call("LoadLibraryExW user32.dll 2048"), 1);
    EXPECT_EQ(gui.calls.back(), ended.kind == fake::Ended::Kind::exit ? "exit 2" : "abort");
  }
}

// Only the message's own stream counts: a line for standard error is written there even
// when standard output is gone, and the other way round.
TEST_F(Fatal, TheOtherStreamMissingChangesNothing) {
  fake::world().out_usable = false;
  fake::run_to_end([] { diagnostics::fatal_error_line(diagnostics::msg_no_program_dll); });
  EXPECT_EQ(fake::world().err, "Error, the attached archive holds no program DLL.\n");
  EXPECT_TRUE(fake::world().message_boxes.empty());

  fake::reset();
  fake::world().err_usable = false;
  fake::run_to_end([] { diagnostics::fatal_message(diagnostics::msg_decode_failed); });
  EXPECT_EQ(fake::world().out, "Error, couldn't decode attached data.\n");
  EXPECT_TRUE(fake::world().message_boxes.empty());
}

// A box that cannot be shown (no user32, or MessageBoxW fails) still ends the process with
// the ending's code.
TEST_F(Fatal, AnEndingWhoseBoxCannotBeShownStillEndsWithTwo) {
  for (const char* failing : {"LoadLibraryExW", "MessageBoxW"}) {
    SCOPED_TRACE(failing);
    fake::reset();
    fake::world().err_usable = false;
    fake::world().fail(failing, 1);
    fake::Ended ended = fake::run_to_end([] { diagnostics::fatal_open_failed(u"C:\\T\\a"); });
    EXPECT_EQ(ended.code, 2);
    EXPECT_TRUE(fake::world().message_boxes.empty());
  }
}

TEST_F(Fatal, AReasonNamesTheSystemsWordsForACodeOrTheCodeAlone) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {5, "[Error 5] Access is denied."},
      {9999, "[Error 9999]"},
      {2147483653u, "[Error -2147483643]"},
  };
  for (const Case& c : cases) {
    diagnostics::Reason reason;
    diagnostics::reason_append_system_text(reason, c.code);
    EXPECT_EQ(fake::utf8(reason.text), c.text);
  }
  // What does not fit is cut off, never an abort of its own.
  diagnostics::Reason full;
  for (int i = 0; i < 1000; ++i) diagnostics::reason_append_narrow(full, "0123456789");
  EXPECT_EQ(full.length, diagnostics::reason_capacity - 1);
  EXPECT_EQ(full.text[full.length], 0);
}

}  // namespace
