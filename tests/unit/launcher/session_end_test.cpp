#include "launcher/session_end.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher/executable_pin.h"
#include "launcher/process_state.h"
#include "launcher/supervision.h"
#include "launcher/unpack_directory.h"
#include "payload/extraction.h"
#include "payload/reader.h"
#include "tests/fake/fake_system.h"
#include "tests/unit/launcher/launcher_process.h"
#include "tests/unit/payload/blob_builder.h"
#include "text/wide_text.h"

namespace {

const std::u16string unpack_directory = u"C:\\T\\onefile_run";
const std::u16string locked_file = u"C:\\T\\onefile_run\\data\\x.txt";
constexpr uint32_t wm_close = 0x0010;
constexpr uint32_t status_control_c_exit = 0xC000013A;

// The parent as it stands before the child starts: its executable held, the archive
// written, the in-use flag set.
void unpack_sample() {
  launcher::ProcessState& state = launcher::process_state();
  fake::world().files[fake::world().module_file_name] = "MZ";
  launcher::pin_own_executable(state.executable_pin, state.own_path);
  text::copy_bounded(state.unpack_directory.path, unpack_directory.c_str(),
                     launcher::unpack_directory_capacity);
  fake::world().blob = blob_builder::blob_of({{u"app.dll", "MZ"}, {u"data\\x.txt", "xyz"}});
  payload::payload_open(state.reader, sys::attached_payload());
  launcher::mark_unpack_directory_in_use(state.unpack_directory);
  ASSERT_TRUE(payload::extract_archive(state.reader, state.extraction, state.unpack_directory.path,
                                       payload::Entries::all));
  payload::payload_close(state.reader);
  fake::world().calls.clear();
  fake::world().call_numbers.clear();
}

bool directory_present() { return fake::world().directories.count(unpack_directory) > 0; }

// Each removal attempt begins by looking the unpack directory up in its parent.
int attempts() { return fake::world().count_call("FindFirstFileExW \\\\?\\C:\\T\\onefile_run"); }

// The system's side of a session's end: it asks, then tells; the window's thread, started
// by run_child_process, runs its message loop over the two, as it would when the system
// sends them. Run on the calling thread, which stands for the window's.
const std::vector<fake::World::WindowMessage> session_ends = {{sys::wm_queryendsession, 0, 0},
                                                              {sys::wm_endsession, 1, 0}};

void run_the_session_end_thread() {
  for (const fake::World::StartedThread& thread : fake::world().started_threads) {
    if (thread.routine == launcher::session_end_thread) {
      thread.routine(thread.argument);
      return;
    }
  }
  FAIL() << "the session-end window's thread was never started";
}

class SessionEnd : public ::testing::Test {
 protected:
  void SetUp() override { launcher_test::start_fresh_process(); }
};

// The whole sequence while the child runs: the window's thread loads user32 only then, asks
// to be ended after the program, agrees to the end, waits for the child within the system's
// limit (stopping one that lingers), removes the directory and its mark, and answers only
// then. The main thread's wait then ends with the child; its cleanup finds the removal done.
TEST_F(SessionEnd, TheWindowAgreesWaitsForTheChildRemovesTheDirectoryAndOnlyThenAnswers) {
  struct Case {
    const char* what;
    bool child_lingers;
    uint32_t exit_code;
  };
  const Case cases[] = {
      {"the child ends after its own WM_ENDSESSION", false, 0},
      {"the child lingers past its three seconds", true, status_control_c_exit},
  };
  for (const Case& c : cases) {
    launcher_test::start_fresh_process();
    unpack_sample();
    fake::World& w = fake::world();
    w.child.ignores_events = c.child_lingers;
    w.window_messages = session_ends;
    bool present_at_the_answer = true;
    w.after_call = [&](const std::string& call) {
      if (call == "WaitForSingleObject 4294967295" && fake::world().window_answers.empty()) {
        EXPECT_FALSE(fake::world().user32_loaded) << "user32 only on the window's thread";
        run_the_session_end_thread();
      }
      if (call == "DispatchMessageW 22 1") present_at_the_answer = directory_present();
    };

    EXPECT_EQ(launcher::run_child_process(launcher::process_state().supervision), c.exit_code)
        << c.what;

    EXPECT_EQ(w.window_answers, (std::vector<intptr_t>{1, 0})) << c.what;
    EXPECT_FALSE(present_at_the_answer) << c.what;
    EXPECT_EQ(w.shutdown_level, 0x100u) << c.what;
    EXPECT_EQ(w.child.terminated, c.child_lingers) << c.what;
    launcher_test::expect_calls_in_order(
        {"CreateProcessW", "ResumeThread", "CreateThread", "CreateThread", "CloseHandle thread",
         "WaitForSingleObject 4294967295", "LoadLibraryExW user32.dll 2048",
         "SetProcessShutdownParameters 256 0", "RegisterClassW", "CreateWindowExW",
         "SetWindowLongPtrW", "GetMessageW 17", "DispatchMessageW 17", "GetMessageW 22",
         "DispatchMessageW 22 1", "WaitForSingleObject 3000",
         c.child_lingers ? "TerminateProcess 3221225786" : "FindFirstFileExW",
         "FindFirstFileExW \\\\?\\C:\\T\\onefile_run", "GetExitCodeProcess"});
    // The log has the dispatch when it begins; its answer came after the removal.
    // One removal, by the window's thread; the child's handle is left to the process's end,
    // since the window's thread may still wait on it.
    EXPECT_EQ(attempts(), 1) << c.what;
    EXPECT_EQ(w.count_call("CloseHandle child"), 0) << c.what;
    EXPECT_FALSE(directory_present()) << c.what;
  }
}

// The child ends as the session does: whichever thread takes the cleanup first removes the
// directory, once; the other removes nothing and lets the process end only after it.
TEST_F(SessionEnd, OnlyOneCleanupWhenTheChildEndsAsTheSessionEnds) {
  struct Case {
    const char* what;
    const char* session_end_after;  // the main thread's call at which WM_ENDSESSION comes
    bool window_waits_for_the_child;
    bool main_closes_the_handle;
  };
  const Case cases[] = {
      // The main thread has taken the handle back, but not yet the cleanup.
      {"between the main thread's wait and its cleanup", "GetExitCodeProcess", false, false},
      // The main thread's cleanup is done; the process is about to end.
      {"after the main thread's cleanup", nullptr, false, true},
  };
  for (const Case& c : cases) {
    launcher_test::start_fresh_process();
    unpack_sample();
    fake::World& w = fake::world();
    w.child.exit_code = 7;
    w.window_messages = session_ends;
    bool present_at_the_answer = true;
    w.after_call = [&](const std::string& call) {
      if (c.session_end_after != nullptr && call == c.session_end_after &&
          fake::world().window_answers.empty()) {
        run_the_session_end_thread();
      }
      if (call == "DispatchMessageW 22 1") present_at_the_answer = directory_present();
    };

    EXPECT_EQ(launcher::run_child_process(launcher::process_state().supervision), 7u) << c.what;
    if (c.session_end_after == nullptr) run_the_session_end_thread();

    EXPECT_EQ(w.window_answers, (std::vector<intptr_t>{1, 0})) << c.what;
    EXPECT_FALSE(present_at_the_answer) << c.what;
    EXPECT_EQ(attempts(), 1) << c.what;
    EXPECT_EQ(w.count_call("WaitForSingleObject 3000"), c.window_waits_for_the_child ? 1 : 0)
        << c.what;
    EXPECT_FALSE(w.child.terminated) << c.what;
    EXPECT_EQ(w.count_call("CloseHandle child"), c.main_closes_the_handle ? 1 : 0) << c.what;
    EXPECT_FALSE(directory_present()) << c.what;
  }
}

// A run that cannot have the window (no user32, no class, no window, no thread) goes on as it
// would without it: the child's code, and the main thread's own cleanup.
TEST_F(SessionEnd, WithoutTheWindowTheRunGoesOnAsBefore) {
  for (const char* failing :
       {"CreateThread", "LoadLibraryExW", "RegisterClassW", "CreateWindowExW"}) {
    launcher_test::start_fresh_process();
    unpack_sample();
    fake::World& w = fake::world();
    w.child.exit_code = 7;
    w.window_messages = session_ends;
    // The sweep's thread is the first.
    w.fail(failing, std::string(failing) == "CreateThread" ? 2 : 1);
    EXPECT_EQ(launcher::run_child_process(launcher::process_state().supervision), 7u) << failing;
    for (const fake::World::StartedThread& thread : w.started_threads) {
      if (thread.routine == launcher::session_end_thread) thread.routine(thread.argument);
    }
    EXPECT_EQ(w.count("GetMessageW"), 0) << failing;
    EXPECT_EQ(w.window_answers.size(), 0u) << failing;
    EXPECT_EQ(attempts(), 1) << failing;
    EXPECT_FALSE(directory_present()) << failing;
    EXPECT_EQ(w.out + w.err, "") << failing;
  }
}

// What the window answers: a query is agreed to; an end that was called off (wparam FALSE)
// and every other message change nothing; the session's end itself runs what the supervision
// gave the window, once, before the answer. Before its context is set (the messages of its
// creation) everything goes to DefWindowProcW.
TEST_F(SessionEnd, TheWindowAgreesToTheQueryAndActsOnlyOnTheSessionsEnd) {
  unpack_sample();
  fake::World& w = fake::world();
  ASSERT_TRUE(sys::load_user32());
  ASSERT_TRUE(sys::register_window_class(u"c", launcher::session_end_window_procedure));
  sys::Window window = sys::create_window(u"c");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(launcher::session_end_window_procedure(window, sys::wm_endsession, 1, 0), 0);
  EXPECT_EQ(w.count_call("DefWindowProcW 22"), 1) << "no context yet";
  // What run_child_process gives it, here at once.
  launcher::Supervision& supervision = launcher::process_state().supervision;
  int ends = 0;
  supervision.session_end = {[](void* count) { ++*static_cast<int*>(count); }, &ends};
  sys::set_window_user_data(window, &supervision.session_end);

  struct Case {
    uint32_t message;
    uintptr_t wparam;
    intptr_t answer;
    bool to_the_default;
  };
  const Case cases[] = {{sys::wm_queryendsession, 0, 1, false},
                        {sys::wm_queryendsession, 0x80000000, 1, false},  // ENDSESSION_LOGOFF
                        {sys::wm_endsession, 0, 0, false},
                        {wm_close, 0, 0, true}};
  for (const Case& c : cases) {
    w.calls.clear();
    EXPECT_EQ(launcher::session_end_window_procedure(window, c.message, c.wparam, 0), c.answer)
        << c.message;
    EXPECT_EQ(w.count("DefWindowProcW"), c.to_the_default ? 1 : 0) << c.message;
  }
  EXPECT_EQ(ends, 0);
  EXPECT_TRUE(directory_present());
  // The session's end itself, once, before the answer.
  EXPECT_EQ(launcher::session_end_window_procedure(window, sys::wm_endsession, 1, 0), 0);
  EXPECT_EQ(ends, 1);
}

// The budget of an ending that the system cuts short after five seconds (a closed console, a
// logoff, a shutdown, WM_ENDSESSION): a child that ignores the event is waited for three
// seconds, and the removal of a directory that stays locked is retried for one, so that the
// whole fits with half a second to spare. Ctrl+C and Ctrl+Break, which have no such limit,
// keep five seconds for the child and two for the retries.
TEST_F(SessionEnd, AnEndingWithinTheSystemsLimitLeavesTheRemovalItsTime) {
  struct Case {
    const char* what;
    std::function<void()> deliver;
    uint32_t child_wait_ms;
    int pauses;
  };
  auto event = [](uint32_t type) { return [type] { launcher::signal_handler(type); }; };
  const Case cases[] = {
      {"Ctrl+C", event(sys::ctrl_c_event), 5000, 20},
      {"Ctrl+Break", event(sys::ctrl_break_event), 5000, 20},
      {"a closed console", event(sys::ctrl_close_event), 3000, 10},
      {"a logoff", event(sys::ctrl_logoff_event), 3000, 10},
      {"a shutdown", event(sys::ctrl_shutdown_event), 3000, 10},
      {"WM_ENDSESSION", run_the_session_end_thread, 3000, 10},
  };
  for (const Case& c : cases) {
    launcher_test::start_fresh_process();
    unpack_sample();
    fake::World& w = fake::world();
    w.child.ignores_events = true;
    w.locked_files.insert(locked_file);
    w.window_messages = session_ends;
    launcher::set_signal_handler_supervision(launcher::process_state().supervision);
    bool delivered = false;
    w.after_call = [&](const std::string& call) {
      if (call == "WaitForSingleObject 4294967295" && !delivered) {
        delivered = true;
        c.deliver();
      }
    };

    EXPECT_EQ(launcher::run_child_process(launcher::process_state().supervision),
              status_control_c_exit)
        << c.what;

    EXPECT_EQ(w.count_call("WaitForSingleObject " + std::to_string(c.child_wait_ms)), 1) << c.what;
    EXPECT_TRUE(w.child.terminated) << c.what;
    EXPECT_EQ(w.count_call("Sleep 100"), c.pauses) << c.what;
    EXPECT_EQ(attempts(), c.pauses + 1) << c.what;
    if (c.child_wait_ms == 3000) {
      EXPECT_LE(c.child_wait_ms + w.slept_ms, 4500u) << c.what;
    }
    // The directory stays for a later start's sweep, with its mark.
    EXPECT_TRUE(directory_present()) << c.what;
  }
}

}  // namespace
