#include "launcher/supervision.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/child_command_line.h"
#include "launcher/executable_pin.h"
#include "launcher/process_state.h"
#include "launcher/run_token.h"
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
constexpr uint32_t status_control_c_exit = 0xC000013A;

void set_unpack_directory() {
  text::copy_bounded(launcher::process_state().unpack_directory.path, unpack_directory.c_str(),
                     launcher::unpack_directory_capacity);
}

// The parent as it stands before the child starts: its executable held, the archive
// written, the in-use flag set.
void unpack_sample() {
  fake::world().files[fake::world().module_file_name] = "MZ";
  launcher::pin_own_executable(launcher::process_state().executable_pin,
                               launcher::process_state().own_path);
  set_unpack_directory();
  fake::world().blob = blob_builder::blob_of({{u"app.dll", "MZ"}, {u"data\\x.txt", "xyz"}});
  payload::payload_open(launcher::process_state().reader, sys::attached_payload());
  launcher::mark_unpack_directory_in_use(launcher::process_state().unpack_directory);
  ASSERT_TRUE(payload::extract_archive(
      launcher::process_state().reader, launcher::process_state().extraction,
      launcher::process_state().unpack_directory.path, payload::Entries::all));
  payload::payload_close(launcher::process_state().reader);
  ASSERT_TRUE(fake::world().files.count(locked_file));
  fake::world().calls.clear();
  fake::world().call_numbers.clear();
}

bool directory_present() { return fake::world().directories.count(unpack_directory) > 0; }

// Each removal attempt begins by looking the unpack directory up in its parent.
const std::string attempt_call = "FindFirstFileExW \\\\?\\C:\\T\\onefile_run";
int attempts() { return fake::world().count_call(attempt_call); }

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override { launcher_test::start_fresh_process(); }
};

TEST_F(Supervision, CleanupRetriesTheDeleteWhileTheDirectoryStays) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int attempts;
    int pauses;
    bool directory_left;
  };
  const Case cases[] = {
      {"deleted by the first attempt", [] {}, 1, 0, false},
      {"already gone",
       [] {
         fake::world().directories.erase(unpack_directory + u"\\data");
         fake::world().directories.erase(unpack_directory);
         fake::world().files.clear();
       },
       1, 0, false},
      {"a file that stays locked", [] { fake::world().locked_files.insert(locked_file); }, 21, 20,
       true},
      {"a lock released during the third attempt",
       [] {
         fake::world().locked_files.insert(locked_file);
         fake::world().after_call = [](const std::string& call) {
           if (call == "CloseHandle C:\\T\\onefile_run" && attempts() == 3) {
             fake::world().locked_files.clear();
           }
         };
       },
       4, 3, false},
      {"turned into a file after the first attempt",
       [] {
         fake::world().locked_files.insert(locked_file);
         // The attempt ends by closing the directory it could not empty.
         fake::world().after_call = [](const std::string& call) {
           if (call == "CloseHandle C:\\T\\onefile_run" && attempts() == 1) {
             fake::world().directories.erase(unpack_directory);
             fake::world().files[unpack_directory] = "";
           }
         };
       },
       1, 0, false},
  };
  for (const Case& c : cases) {
    launcher_test::start_fresh_process();
    unpack_sample();
    c.arrange();
    launcher::cleanup(launcher::process_state().supervision);
    const fake::World& w = fake::world();
    EXPECT_EQ(attempts(), c.attempts) << c.what;
    // Every pause follows a presence test; the last attempt may go untested.
    EXPECT_EQ(w.count("GetFileAttributesW"), c.attempts == 21 ? 20 : c.attempts) << c.what;
    EXPECT_EQ(w.count_call("Sleep 100"), c.pauses) << c.what;
    EXPECT_EQ(w.slept_ms, 100u * c.pauses) << c.what;
    EXPECT_EQ(directory_present(), c.directory_left) << c.what;
    EXPECT_EQ(w.out + w.err, "") << c.what;
    // Nothing outside the tree is ever opened for deletion.
    for (const std::string& call : w.calls) {
      if (call.rfind("CreateFileW", 0) == 0 && call.find(" 65920 ") != std::string::npos) {
        EXPECT_EQ(call.rfind("CreateFileW \\\\?\\C:\\T\\onefile_run", 0), 0u) << call;
      }
    }
  }
}

TEST_F(Supervision, CleanupDeletesNothingBeforeTheArchiveIsRead) {
  set_unpack_directory();
  fake::world().directories.insert(unpack_directory);
  launcher::cleanup(launcher::process_state().supervision);
  EXPECT_EQ(attempts(), 0);
  EXPECT_EQ(fake::world().count("GetFileAttributesW"), 0);
  EXPECT_TRUE(directory_present());
}

TEST_F(Supervision, HandlerCleansUpForItsFiveEventsAndAlwaysPassesThemOn) {
  struct Case {
    uint32_t event;
    bool cleans_up;
  };
  const Case cases[] = {{0, true}, {1, true}, {2, true},  {3, false},   {4, false},
                        {5, true}, {6, true}, {7, false}, {100, false}, {0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    launcher_test::start_fresh_process();
    unpack_sample();
    launcher::set_signal_handler_supervision(launcher::process_state().supervision);
    EXPECT_EQ(launcher::signal_handler(c.event), 0) << "event " << c.event;
    EXPECT_EQ(attempts(), c.cleans_up ? 1 : 0) << "event " << c.event;
    EXPECT_EQ(directory_present(), !c.cleans_up) << "event " << c.event;
  }
}

TEST_F(Supervision, StartsTheChildWithOurPathTheUsersArgumentsAndOurStandardHandles) {
  fake::World& w = fake::world();
  w.module_file_name = u"C:\\Program Files\\my tool.exe";
  w.directories.insert(u"C:\\Program Files");
  unpack_sample();
  w.child.exit_code = 0;
  char16_t tool[] = u"tool", a[] = u"a", b_c[] = u"b c";
  char16_t* argv[] = {tool, a, b_c, nullptr};
  ASSERT_TRUE(launcher::build_child_command_line(launcher::process_state().child_command_line,
                                                 launcher::process_state().own_path, 3, argv));

  EXPECT_EQ(launcher::run_child_process(launcher::process_state().supervision), 0u);

  ASSERT_EQ(w.launches.size(), 1u);
  const fake::World::Launch& launch = w.launches[0];
  // The full path, the one held since the start, is what the system starts; the line
  // names the file alone.
  EXPECT_EQ(fake::utf8(launch.application), "C:\\Program Files\\my tool.exe");
  EXPECT_EQ(fake::utf8(launch.command_line), "\"my tool.exe\" a \"b c\"");
  EXPECT_TRUE(launch.inherit_handles);
  // NORMAL_PRIORITY_CLASS, and CREATE_SUSPENDED until the child is in its job.
  EXPECT_EQ(launch.creation_flags, 0x24u);
  EXPECT_EQ(launch.startup.flags, 0x100u);
  EXPECT_EQ(launch.startup.std_input, sys::get_std_handle(sys::std_input_handle));
  EXPECT_EQ(launch.startup.std_output, sys::get_std_handle(sys::std_output_handle));
  EXPECT_EQ(launch.startup.std_error, sys::get_std_handle(sys::std_error_handle));
  // The module file name that was held serves as application, and its name as first
  // argument.
  EXPECT_EQ(w.count("GetModuleFileNameW"), 0);
  // Both handles closed, each once; the wait was for the child's end.
  EXPECT_EQ(w.count_call("CloseHandle child"), 1);
  EXPECT_EQ(w.count_call("CloseHandle child thread"), 1);
  EXPECT_EQ(w.count_call("CloseHandle ?"), 0);
  EXPECT_EQ(w.count_call("WaitForSingleObject 4294967295"), 1);
  EXPECT_FALSE(directory_present());
}

TEST_F(Supervision, PassesOnTheChildsExitCodeOrOneWhenItCannotBeRead) {
  struct Case {
    uint32_t child_code;
    bool readable;
    uint32_t result;
  };
  const Case cases[] = {{0, true, 0}, {7, true, 7}, {0xC0000005, true, 0xC0000005}, {7, false, 1}};
  for (const Case& c : cases) {
    launcher_test::start_fresh_process();
    unpack_sample();
    fake::world().child.exit_code = c.child_code;
    if (!c.readable) fake::world().fail("GetExitCodeProcess", 1, 6);
    EXPECT_EQ(launcher::run_child_process(launcher::process_state().supervision), c.result)
        << c.child_code;
    EXPECT_FALSE(directory_present()) << c.child_code;
  }
}

TEST_F(Supervision, AChildThatCannotStartLeavesTheDirectory) {
  unpack_sample();
  fake::world().fail("CreateProcessW", 1, 5);
  fake::Ended ended =
      fake::run_to_end([] { launcher::run_child_process(launcher::process_state().supervision); });
  EXPECT_EQ(ended.kind, fake::Ended::Kind::exit);
  EXPECT_EQ(ended.code, 2);
  EXPECT_EQ(fake::world().err, "Error, couldn't launch child ([Error 5] Access is denied.)\n");
  EXPECT_EQ(attempts(), 0);
  EXPECT_TRUE(directory_present());
  EXPECT_TRUE(fake::world().files.count(locked_file));
}

// A console event while the main thread waits: the handler runs on its own thread in the
// real system; here it runs from inside the main thread's wait.
// Attack: someone who may rename the executable and create files beside it swaps it for a
// program of his own while the payload is unpacked. The path the child is started by must
// still name the file that was held from the start; else nothing is started, and the
// directory, whose payload no program will use, is removed.
TEST_F(Supervision, StartsTheChildOnlyWhenItsPathStillNamesTheHeldExecutable) {
  const std::u16string exe = u"C:\\Apps\\tool.exe";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool starts;
  };
  const Case cases[] = {
      {"the same file", [] {}, true},
      {"another file in its place",
       [exe] {
         fake::world().file_identities[exe] = {0x5EED0001, 77};
       },
       false},
      {"the same file index on another volume",
       [exe] {
         fake::world().file_identities[exe] = {0x5EED0002, 41};
       },
       false},
      {"renamed away, nothing in its place", [exe] { fake::world().files.erase(exe); }, false},
      {"the path cannot be opened", [] { fake::world().fail("CreateFileW", 1, 5); }, false},
      {"the identity cannot be read",
       [] { fake::world().fail("GetFileInformationByHandle", 1, 1); }, false},
  };
  for (const Case& c : cases) {
    launcher_test::start_fresh_process();
    fake::world().file_identities[exe] = {0x5EED0001, 41};
    unpack_sample();
    fake::world().child.exit_code = 7;
    c.arrange();
    std::optional<fake::Ended> ended;
    uint32_t code = 0;
    try {
      code = launcher::run_child_process(launcher::process_state().supervision);
    } catch (const fake::Ended& e) {
      ended = e;
    }
    const fake::World& w = fake::world();
    if (c.starts) {
      EXPECT_FALSE(ended.has_value()) << c.what << ": " << w.err;
      EXPECT_EQ(code, 7u) << c.what;
      EXPECT_EQ(w.launches.size(), 1u) << c.what;
      continue;
    }
    ASSERT_TRUE(ended.has_value()) << c.what;
    EXPECT_EQ(ended->kind, fake::Ended::Kind::exit) << c.what;
    EXPECT_EQ(ended->code, 2) << c.what;
    EXPECT_EQ(w.out, "") << c.what;
    EXPECT_EQ(w.err, "Error, the executable was replaced before the program could start.\n")
        << c.what;
    EXPECT_EQ(w.count("CreateProcessW"), 0) << c.what;
    EXPECT_FALSE(directory_present()) << c.what;
  }
}

// Held, the file cannot be renamed, deleted or written by anyone (each needs an access that
// the handle does not share), while readers and the child's own start get along with it.
// Once the child has been created the handle is let go: a program that updates itself may
// rename its running executable, as Windows allows.
TEST_F(Supervision, TheHeldExecutableRefusesRenamingAndWritingButNotTheChildsStart) {
  const std::u16string exe = u"C:\\Apps\\tool.exe";
  unpack_sample();
  struct Open {
    const char* what;
    uint32_t access;
    uint32_t share;
    bool while_held;
  };
  const uint32_t share_all = sys::file_share_read | sys::file_share_write | sys::file_share_delete;
  const Open opens[] = {
      {"a rename or a delete", sys::delete_access | sys::file_read_attributes, share_all, false},
      {"an open for writing", sys::generic_write, share_all, false},
      {"a reader that shares reading", 0x80000000, sys::file_share_read, true},
      {"the attributes alone, sharing nothing", sys::file_read_attributes, 0, true},
  };
  auto try_open = [&](const Open& open) {
    sys::Handle file =
        sys::create_file(exe.c_str(), open.access, open.share, sys::open_existing, 0);
    if (file == sys::invalid_handle) {
      EXPECT_EQ(sys::get_last_error(), sys::error_sharing_violation) << open.what;
      return false;
    }
    sys::close_handle(file);
    return true;
  };
  for (const Open& open : opens) EXPECT_EQ(try_open(open), open.while_held) << open.what;

  fake::world().calls.clear();
  std::vector<std::string> calls_at_launch;
  fake::world().after_call = [&](const std::string& call) {
    if (call.rfind("CreateProcessW", 0) == 0) calls_at_launch = fake::world().calls;
  };
  EXPECT_EQ(launcher::run_child_process(launcher::process_state().supervision), 0u);
  EXPECT_EQ(fake::world().launches.size(), 1u);
  // Still held while CreateProcessW ran, and closed right after it.
  size_t held = 0;
  for (const std::string& call : calls_at_launch) {
    if (call == "CloseHandle C:\\Apps\\tool.exe") ++held;
  }
  EXPECT_EQ(held, 1u) << "only the check's own handle was closed before the launch";
  launcher_test::expect_calls_in_order({"CreateFileW C:\\Apps\\tool.exe 128 7 3 0",
                                        "GetFileInformationByHandle identity C:\\Apps\\tool.exe",
                                        "CloseHandle C:\\Apps\\tool.exe", "CreateProcessW",
                                        "CloseHandle C:\\Apps\\tool.exe", "ResumeThread"});
  for (const Open& open : opens) EXPECT_TRUE(try_open(open)) << open.what << ", after the launch";
}

TEST_F(Supervision, EventDuringTheChildStopsALingeringChildAndLeavesTheHandleOpen) {
  struct Case {
    const char* what;
    bool ignores_event;
    uint32_t own_exit_code;
    bool terminated;
    uint32_t result;
  };
  const Case cases[] = {
      {"ignores the event", true, 0, true, status_control_c_exit},
      {"ends on its own", false, 7, false, 7},
  };
  for (const Case& c : cases) {
    launcher_test::start_fresh_process();
    unpack_sample();
    fake::World& w = fake::world();
    w.child.ignores_events = c.ignores_event;
    w.child.exit_code = c.own_exit_code;
    launcher::set_signal_handler_supervision(launcher::process_state().supervision);
    w.after_call = [](const std::string& call) {
      if (call == "WaitForSingleObject 4294967295") launcher::signal_handler(sys::ctrl_close_event);
    };

    EXPECT_EQ(launcher::run_child_process(launcher::process_state().supervision), c.result)
        << c.what;

    // A closed console: three of the system's five seconds for the child.
    EXPECT_EQ(w.count_call("WaitForSingleObject 3000"), 1) << c.what;
    EXPECT_EQ(w.child.terminated, c.terminated) << c.what;
    if (c.terminated) {
      EXPECT_EQ(w.child.terminated_with, status_control_c_exit) << c.what;
    }
    // The handler never closes the child's handle, and the main thread leaves it to the
    // ending process once an event was seen: no call ever meets a closed handle.
    EXPECT_EQ(w.count_call("CloseHandle child"), 0) << c.what;
    EXPECT_EQ(w.count_call("CloseHandle ?"), 0) << c.what;
    EXPECT_EQ(w.count("GetExitCodeProcess"), 1) << c.what;
    EXPECT_FALSE(directory_present()) << c.what;
  }
}

// The handler runs while CreateProcessW is starting the child: it finds no handle to stop,
// so the main thread stops the child as soon as it has published the handle.
TEST_F(Supervision, EventDuringTheChildsStartStopsTheChildAtOnce) {
  unpack_sample();
  fake::World& w = fake::world();
  w.child.ignores_events = true;
  launcher::set_signal_handler_supervision(launcher::process_state().supervision);
  w.after_call = [](const std::string& call) {
    if (call.rfind("CreateProcessW ", 0) == 0) launcher::signal_handler(sys::ctrl_c_event);
  };

  EXPECT_EQ(launcher::run_child_process(launcher::process_state().supervision),
            status_control_c_exit);

  EXPECT_EQ(w.count_call("WaitForSingleObject 5000"), 0);
  EXPECT_EQ(w.count_call("TerminateProcess 3221225786"), 1);
  launcher_test::expect_calls_in_order(
      {"CreateProcessW", attempt_call, "TerminateProcess", "WaitForSingleObject 4294967295"});
  EXPECT_EQ(w.count_call("CloseHandle child"), 0);
  EXPECT_EQ(w.count_call("CloseHandle ?"), 0);
  EXPECT_FALSE(directory_present());
}

}  // namespace

namespace {

// The part of the call log that starts the child, in order.
std::vector<std::string> start_calls() {
  std::vector<std::string> found;
  for (const std::string& call : fake::world().calls) {
    for (const char* name :
         {"CreateProcessW", "CreateJobObjectW", "SetInformationJobObject",
          "AssignProcessToJobObject", "ResumeThread", "CreateThread", "WaitForSingleObject"}) {
      if (call == name || call.rfind(std::string(name) + " ", 0) == 0) found.push_back(name);
    }
  }
  return found;
}

}  // namespace

TEST_F(Supervision, TheChildRunsInAKillOnCloseJobOrWithoutOneWhenThatCannotBeHad) {
  struct Case {
    const char* what;
    const char* failing;  // the call made to fail, or null
    bool in_job;
    std::vector<std::string> calls;
  };
  // The sweep's thread and the session-end window's start once the child runs; the sweep is
  // given a moment after the cleanup.
  const std::vector<std::string> all = {"CreateProcessW",
                                        "CreateJobObjectW",
                                        "SetInformationJobObject",
                                        "AssignProcessToJobObject",
                                        "ResumeThread",
                                        "CreateThread",
                                        "CreateThread",
                                        "WaitForSingleObject",
                                        "WaitForSingleObject"};
  const Case cases[] = {
      {"a job of its own", nullptr, true, all},
      {"no job object",
       "CreateJobObjectW",
       false,
       {"CreateProcessW", "CreateJobObjectW", "ResumeThread", "CreateThread", "CreateThread",
        "WaitForSingleObject", "WaitForSingleObject"}},
      {"limits refused",
       "SetInformationJobObject",
       false,
       {"CreateProcessW", "CreateJobObjectW", "SetInformationJobObject", "ResumeThread",
        "CreateThread", "CreateThread", "WaitForSingleObject", "WaitForSingleObject"}},
      // A launcher that runs in a job which forbids another.
      {"assignment refused", "AssignProcessToJobObject", false, all},
  };
  for (const Case& c : cases) {
    launcher_test::start_fresh_process();
    unpack_sample();
    fake::World& w = fake::world();
    if (c.failing != nullptr) w.fail(c.failing, 1, sys::error_access_denied);
    w.child.exit_code = 7;
    EXPECT_EQ(launcher::run_child_process(launcher::process_state().supervision), 7u) << c.what;
    EXPECT_EQ(start_calls(), c.calls) << c.what;
    EXPECT_EQ(w.child_in_job, c.in_job) << c.what;
    EXPECT_TRUE(w.child_resumed) << c.what;
    const bool job_made = c.failing == nullptr || std::string(c.failing) != "CreateJobObjectW";
    // KILL_ON_JOB_CLOSE | SILENT_BREAKAWAY_OK.
    EXPECT_EQ(w.count_call("SetInformationJobObject 12288"), job_made ? 1 : 0) << c.what;
    // The job's handle stays open for the life of the process: closing it kills the child.
    EXPECT_EQ(w.count_call("CloseHandle job"), job_made && !c.in_job ? 1 : 0) << c.what;
    EXPECT_FALSE(directory_present()) << c.what;
  }
}

TEST_F(Supervision, CleanupLeavesADirectoryThatAnotherProcessOfTheRunStillHolds) {
  struct Case {
    const char* what;
    bool token;             // the parent created one
    int held_elsewhere;     // handles that other processes of the run hold
    uint32_t open_failure;  // OpenEventW's error when it fails for another reason
    bool deleted;
  };
  const Case cases[] = {
      {"the last process of the run", true, 0, 0, true},
      {"a re-entered instance still runs", true, 1, 0, false},
      {"cannot be told", true, 0, sys::error_access_denied, false},
      {"a run without a token, as before", false, 0, 0, true},
  };
  for (const Case& c : cases) {
    launcher_test::start_fresh_process();
    unpack_sample();
    fake::World& w = fake::world();
    if (c.token)
      launcher::create_run_token(launcher::process_state().run_token,
                                 launcher::process_state().unpack_directory.path);
    char16_t name[launcher::run_token_name_capacity];
    launcher::run_token_name(u"onefile_run", name);
    if (c.token) w.events[name].handles_elsewhere = c.held_elsewhere;
    if (c.open_failure != 0) w.fail("OpenEventW", 1, c.open_failure);
    EXPECT_EQ(launcher::run_child_process(launcher::process_state().supervision), 0u) << c.what;
    EXPECT_EQ(directory_present(), !c.deleted) << c.what;
    if (c.token) {
      // Joiners from now on see that the run is ending.
      std::u16string ending = name;
      ending.replace(ending.find(u"-run-"), 5, u"-end-");
      EXPECT_EQ(w.events.count(ending), 1u) << c.what;
      EXPECT_EQ(w.events.count(name), c.held_elsewhere > 0 ? 1u : 0u) << c.what;
    }
  }
}
