#include "launcher/main_flow.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/fatal.h"
#include "launcher/process_state.h"
#include "launcher/run_mark.h"
#include "launcher/run_token.h"
#include "launcher/supervision.h"
#include "launcher/unpack_directory.h"
#include "paths/spec_expansion.h"
#include "payload/extraction.h"
#include "payload/owner_only_descriptor.h"
#include "tests/fake/fake_system.h"
#include "tests/unit/launcher/launcher_process.h"
#include "tests/unit/pack/pe_builder.h"
#include "tests/unit/payload/blob_builder.h"

namespace {

using launcher_test::expect_calls_in_order;

const std::u16string own_path = u"C:\\Apps\\tool.exe";
// The directory a child derives from inherited values: TEMP, the parent's id, TIME_US, RANDOM.
const std::u16string inherited_time_us = u"123456";
const std::u16string inherited_random = u"AbCdEfGhIj_";
const std::u16string child_unpack_directory = u"C:\\T\\onefile_100_123456_AbCdEfGhIj_";

std::optional<std::u16string> variable(const std::string& name) {
  auto it = fake::world().environment.find(fake::utf16(name));
  if (it == fake::world().environment.end()) return std::nullopt;
  return it->second;
}

std::string variable_text(const std::string& name) {
  auto value = variable(name);
  return value ? fake::utf8(*value) : "(unset)";
}

class MainFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_test::start_fresh_process();
    fake::World& w = fake::world();
    w.module_file_name = own_path;
    w.files[own_path] = "MZ";
    w.blob = blob_builder::blob_of({{u"app.dll", "MZ"}, {u"lib\\helper.dll", "MZ"}});
  }

  // The environment a child finds: its parent is process 100, which runs this executable.
  void become_child_of_live_parent() {
    fake::World& w = fake::world();
    w.processes[100] = own_path;
    w.environment[u"VORLEX_ONEFILE_PARENT"] = u"100";
    w.environment[u"VORLEX_ONEFILE_TIME_US"] = inherited_time_us;
    w.environment[u"VORLEX_ONEFILE_RANDOM"] = inherited_random;
    // What the parent of this run made: the unpack directory for the user alone, the DLL.
    w.directories.insert(child_unpack_directory);
    uint8_t descriptor[payload::owner_only_descriptor_capacity];
    size_t length = payload::build_owner_only_descriptor(w.user_sid.data(), w.user_sid.size(),
                                                         descriptor, sizeof descriptor);
    w.descriptors[child_unpack_directory].assign(descriptor, descriptor + length);
    w.files[child_unpack_directory + u"\\app.dll"] = "MZ";
  }
};

TEST_F(MainFlow, DetectsTheChildOnlyWhenTheParentVariableNamesALiveProcessOfThisExecutable) {
  struct Case {
    const char* what;
    std::optional<std::u16string> parent;
    std::function<void()> arrange;
    bool process_opened;
    launcher::Role role;
  };
  auto runs = [](uint32_t id, std::u16string image) {
    return [id, image] { fake::world().processes[id] = image; };
  };
  const Case cases[] = {
      {"absent", std::nullopt, [] {}, false, launcher::Role::parent},
      {"empty", u"", runs(0, own_path), false, launcher::Role::parent},
      {"letters", u"abc", [] {}, false, launcher::Role::parent},
      {"digits then letters", u"100abc", runs(100, own_path), false, launcher::Role::parent},
      // Each would name a live process of ours if long had 64 bits.
      {"beyond a 32-bit long", u"2147483648", runs(2147483648u, own_path), false,
       launcher::Role::parent},
      {"far beyond a 32-bit long", u"4294967396", runs(100, own_path), false,
       launcher::Role::parent},
      {"a process that has ended", u"100", [] {}, false, launcher::Role::parent},
      // Its child, whose program started us and ended, may still hold a handle to it.
      {"a process that has ended but can still be opened", u"100",
       [] { fake::world().exited_processes.insert(100); }, true, launcher::Role::parent},
      {"a live process of another executable", u"100", runs(100, u"C:\\Other\\tool.exe"), true,
       launcher::Role::parent},
      {"a live process whose image cannot be read", u"100",
       [] {
         fake::world().processes[100] = own_path;
         fake::world().fail("K32GetModuleFileNameExW", 1);
       },
       true, launcher::Role::parent},
      {"a live process of this executable", u"100", runs(100, own_path), true,
       launcher::Role::child},
      {"the same file through a link", u"100",
       [] {
         fake::world().processes[100] = u"C:\\Link\\tool.exe";
         fake::world().files[u"C:\\Link\\tool.exe"] = "MZ";
         fake::world().final_paths[u"C:\\Link\\tool.exe"] = u"\\\\?\\" + own_path;
       },
       true, launcher::Role::child},
      // Attack: a second spelling of a live parent's id would pass for it and still change
      // the unpack directory's name. Only the parent role's own text is taken.
      {"a leading blank", u" 100", runs(100, own_path), false, launcher::Role::parent},
      {"a trailing blank", u"100 ", runs(100, own_path), false, launcher::Role::parent},
      {"a plus sign", u"+100", runs(100, own_path), false, launcher::Role::parent},
      {"a leading zero", u"0100", runs(100, own_path), false, launcher::Role::parent},
      {"zero", u"0", runs(0, own_path), false, launcher::Role::parent},
      {"a minus sign", u"-100", runs(static_cast<uint32_t>(-100), own_path), false,
       launcher::Role::parent},
      {"the largest id the parent writes", u"2147483647", runs(2147483647u, own_path), true,
       launcher::Role::child},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.parent) fake::world().environment[u"VORLEX_ONEFILE_PARENT"] = *c.parent;
    c.arrange();
    EXPECT_EQ(
        launcher::detect_role(launcher::process_state().role, launcher::process_state().own_path),
        c.role)
        << c.what;
    const fake::World& w = fake::world();
    for (const std::string& call : w.calls) {
      if (call.rfind("OpenProcess", 0) == 0) {
        EXPECT_EQ(call, "OpenProcess 1049616 0 " + fake::utf8(*c.parent)) << c.what;
      }
    }
    // A process handle is closed exactly once, whatever the outcome.
    EXPECT_EQ(w.count_call("CloseHandle"), c.process_opened ? 1 : 0) << c.what;
  }
}

// A child's parent image is usually written exactly as the child's own module path: both
// then resolve to one text, and only the image is resolved. Written otherwise (through a
// link here), both are resolved and compared.
TEST_F(MainFlow, ResolvesOurOwnPathOnlyWhenTheParentsImageIsWrittenOtherwise) {
  struct Case {
    const char* what;
    std::u16string image;
    int final_path_lookups;
  };
  const Case cases[] = {
      {"written as our own path", own_path, 1},
      {"written through a link", u"C:\\Link\\tool.exe", 2},
  };
  for (const Case& c : cases) {
    SetUp();
    fake::World& w = fake::world();
    w.environment[u"VORLEX_ONEFILE_PARENT"] = u"100";
    w.processes[100] = c.image;
    w.files[c.image] = "MZ";
    w.final_paths[c.image] = u"\\\\?\\" + own_path;
    EXPECT_EQ(
        launcher::detect_role(launcher::process_state().role, launcher::process_state().own_path),
        launcher::Role::child)
        << c.what;
    int lookups = 0;
    for (const std::string& call : w.calls) {
      lookups += call.rfind("GetFinalPathNameByHandleW", 0) == 0;
    }
    EXPECT_EQ(lookups, c.final_path_lookups) << c.what;
  }
}

// The handler that the parent installs works on the run that launcher_main owns: an event
// while the child runs (the child ends on its own) removes that run's directory and mark.
TEST_F(MainFlow, TheInstalledHandlerCleansUpTheRunOfThisStart) {
  fake::World& w = fake::world();
  w.child.exit_code = 7;
  std::u16string directory;
  w.after_call = [&](const std::string& call) {
    if (call != "WaitForSingleObject 4294967295" || !directory.empty()) return;
    directory = launcher::process_state().unpack_directory.path;
    ASSERT_TRUE(fake::world().directories.count(directory));
    ASSERT_TRUE(fake::world().files.count(directory + u".vorlex-onefile-run"));
    fake::world().ctrl_handler(sys::ctrl_close_event);
    EXPECT_FALSE(fake::world().directories.count(directory));
    EXPECT_FALSE(fake::world().files.count(directory + u".vorlex-onefile-run"));
  };

  EXPECT_EQ(launcher::launcher_main(), 7);
  EXPECT_FALSE(directory.empty());
  // A closed console: the child gets the part of the system's five seconds that leaves
  // room for the removal.
  EXPECT_EQ(w.count_call("WaitForSingleObject 3000"), 1);
}

TEST_F(MainFlow, ParentPreparesTheEnvironmentUnpacksRunsTheChildAndCleansUp) {
  fake::World& w = fake::world();
  w.environment[u"VORLEX_ONEFILE_START"] = u"1";
  w.environment[u"VORLEX_ONEFILE_TIME_US"] = u"222222";
  w.environment[u"VORLEX_ONEFILE_RANDOM"] = u"AAAAAAAAAAA";
  w.argv = {u"..\\Apps\\tool", u"x y"};
  w.child.exit_code = 7;
  // What the child will find: the unpacked files and the protocol variables.
  std::string dll_at_launch, directory_at_launch, argv0_at_launch;
  w.after_call = [&](const std::string& call) {
    if (call.rfind("CreateProcessW ", 0) != 0) return;
    directory_at_launch = variable_text("VORLEX_ONEFILE_DIRECTORY");
    argv0_at_launch = variable_text("VORLEX_ORIGINAL_ARGV0");
    dll_at_launch = fake::world().files.count(launcher::process_state().extraction.program_dll_path)
                        ? "there"
                        : "missing";
  };

  EXPECT_EQ(launcher::launcher_main(), 7);

  expect_calls_in_order({"SetDefaultDllDirectories 3072",
                         "SetDllDirectoryW \"\"",
                         "GetEnvironmentVariableW VORLEX_ONEFILE_PARENT",
                         "SetEnvironmentVariableW VORLEX_ONEFILE_START=(null)",
                         "SetEnvironmentVariableW VORLEX_ONEFILE_TIME_US=(null)",
                         "SetEnvironmentVariableW VORLEX_ONEFILE_RANDOM=(null)",
                         "SetEnvironmentVariableW VORLEX_ONEFILE_PARENT=4242",
                         "GetTempPathW",
                         "GetFullPathNameW",
                         "CreateEventW Global\\vorlex-onefile-run-",
                         "SetConsoleCtrlHandler 1",
                         "GetModuleFileNameW",
                         "attached_payload",
                         "CreateDirectoryW",
                         "CreateFileW",
                         "WriteFile",
                         "SetEnvironmentVariableW VORLEX_ONEFILE_DIRECTORY",
                         "SetEnvironmentVariableW VORLEX_ORIGINAL_ARGV0",
                         "CreateProcessW",
                         "WaitForSingleObject 4294967295",
                         "FindFirstFileExW"});
  // Attack: a DLL planted beside the executable. Before anything can load one, a load by
  // name is limited to System32 and the added directories.
  EXPECT_EQ(w.calls.front(), "SetDefaultDllDirectories 3072");
  EXPECT_EQ(w.ctrl_handler, &launcher::signal_handler);

  EXPECT_EQ(variable_text("VORLEX_ONEFILE_PARENT"), "4242");
  EXPECT_EQ(variable_text("VORLEX_ONEFILE_START"), "(unset)");
  // Fresh values were drawn and published for the child.
  EXPECT_NE(variable_text("VORLEX_ONEFILE_TIME_US"), "222222");
  EXPECT_NE(variable_text("VORLEX_ONEFILE_RANDOM"), "AAAAAAAAAAA");
  std::string directory = fake::utf8(launcher::process_state().unpack_directory.path);
  EXPECT_EQ(directory, "C:\\T\\onefile_4242_" + variable_text("VORLEX_ONEFILE_TIME_US") + "_" +
                           variable_text("VORLEX_ONEFILE_RANDOM"));
  EXPECT_EQ(fake::utf8(launcher::process_state().extraction.program_dll_path),
            directory + "\\app.dll");

  EXPECT_EQ(dll_at_launch, "there");
  EXPECT_EQ(directory_at_launch, "C:\\Apps");
  EXPECT_EQ(argv0_at_launch, "..\\Apps\\tool");
  ASSERT_EQ(w.launches.size(), 1u);
  // Started by its full path, the one held since the start; its line names the file only.
  EXPECT_EQ(fake::utf8(w.launches[0].application), "C:\\Apps\\tool.exe");
  EXPECT_EQ(fake::utf8(w.launches[0].command_line), "tool.exe \"x y\"");
  EXPECT_EQ(w.directories.count(launcher::process_state().unpack_directory.path), 0u);
  EXPECT_EQ(w.out + w.err, "");
}

TEST_F(MainFlow, TheParentMarksItsDirectoryForTheSweepOnlyWhenItHasAToken) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool marked;
    bool mark_left;
  };
  const Case cases[] = {
      {"a run with its token", [] {}, true, false},
      // Nothing could tell another start whether such a run still runs.
      {"a run whose token cannot be made", [] { fake::world().fail("CreateEventW", 1); }, false,
       false},
      // A re-entered instance still runs from the directory: both stay for a later sweep.
      {"a directory left to another process of the run",
       [] {
         fake::world().after_call = [](const std::string& call) {
           if (call.rfind("CreateProcessW", 0) != 0) return;
           char16_t token[launcher::run_token_name_capacity];
           const char16_t* directory = launcher::process_state().unpack_directory.path;
           launcher::run_token_name(directory + 5, token);  // after "C:\T\"
           fake::world().events[token].handles_elsewhere = 1;
         };
       },
       true, true},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange();
    fake::World& w = fake::world();
    EXPECT_EQ(launcher::launcher_main(), 0) << c.what;
    const std::u16string directory = launcher::process_state().unpack_directory.path;
    const std::u16string mark = directory + launcher::run_mark_suffix;
    const std::string mark_created = "CreateFileW " + fake::utf8(mark);
    EXPECT_EQ(launcher_test::find_call(mark_created) != std::string::npos, c.marked) << c.what;
    EXPECT_EQ(w.files.count(mark) > 0, c.mark_left) << c.what;
    if (!c.marked) continue;
    // Written new, before the directory exists, for the user alone, naming the run's token.
    expect_calls_in_order({mark_created + " 1073741824 0 1", "WriteFile",
                           "CreateDirectoryW " + fake::utf8(directory)});
    if (c.mark_left) {
      uint8_t owner_only[payload::owner_only_descriptor_capacity];
      size_t length = payload::build_owner_only_descriptor(w.user_sid.data(), w.user_sid.size(),
                                                           owner_only, sizeof owner_only);
      EXPECT_EQ(w.descriptors[mark], std::vector<uint8_t>(owner_only, owner_only + length));
      char16_t token[launcher::run_token_name_capacity];
      launcher::run_token_name(directory.c_str() + 5, token);
      EXPECT_EQ(w.files[mark],
                "vorlex-onefile run directory\r\ntoken " + fake::utf8(token) + "\r\n");
      EXPECT_TRUE(w.directories.count(directory)) << c.what;
    }
  }
}

// The attack as it was found: the executable renamed away and another program put in its
// place once the unpack directory has appeared. The parent holds the file from before the
// first directory is made: on Windows the rename itself then fails, and a swap that happens
// all the same (a file system that does not enforce sharing) is found before the start.
TEST_F(MainFlow, AnExecutableSwappedWhileThePayloadIsUnpackedNeverRunsAsTheChild) {
  fake::World& w = fake::world();
  uint32_t rename_error = 0;
  w.after_call = [&rename_error](const std::string& call) {
    // The first write into the unpack directory (the run's mark beside it comes earlier).
    if (call.rfind("WriteFile", 0) != 0 || rename_error != 0 ||
        fake::world().directories.count(launcher::process_state().unpack_directory.path) == 0) {
      return;
    }
    // A rename opens the file for DELETE, sharing everything.
    sys::Handle file =
        sys::create_file(own_path.c_str(), sys::delete_access,
                         sys::file_share_read | sys::file_share_write | sys::file_share_delete,
                         sys::open_existing, 0);
    rename_error = file == sys::invalid_handle ? sys::get_last_error() : 0xFFFFFFFF;
    fake::world().file_identities[own_path] = {0x5EED0001, 666};
  };
  fake::Ended ended = fake::run_to_end([] { launcher::launcher_main(); });
  EXPECT_EQ(ended.kind, fake::Ended::Kind::exit);
  EXPECT_EQ(ended.code, 2);
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err, "Error, the executable was replaced before the program could start.\n");
  EXPECT_EQ(rename_error, sys::error_sharing_violation);
  EXPECT_EQ(w.count("CreateProcessW"), 0);
  expect_calls_in_order({"CreateFileW C:\\Apps\\tool.exe 160 1 3 0",
                         "GetFileInformationByHandle identity C:\\Apps\\tool.exe",
                         "CreateDirectoryW", "WriteFile",
                         "CreateFileW C:\\Apps\\tool.exe 128 7 3 0"});
  // Nothing of the run is left: its directory and the mark beside it are gone, its token let
  // go (the event that says it is ending stays with the process, as after any run).
  const std::u16string directory = launcher::process_state().unpack_directory.path;
  EXPECT_EQ(w.directories.count(directory), 0u);
  EXPECT_EQ(w.files.count(directory + launcher::run_mark_suffix), 0u);
  for (const auto& [name, event] : w.events) {
    if (name.find(u"-run-") != std::u16string::npos) {
      EXPECT_EQ(event.handles_here, 0);
    }
  }
}

// An open of the executable by someone else conflicts with the parent's only when it writes,
// deletes or renames (or does not let others read, which would keep the child from starting
// too): an antivirus or indexer reading the file does not make a start fail.
TEST_F(MainFlow, ThePinOfTheExecutableFailsOnlyAgainstAnOpenThatCouldChangeIt) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string err;  // empty: the run goes on
  };
  const uint32_t share_all = sys::file_share_read | sys::file_share_write | sys::file_share_delete;
  auto opened = [](uint32_t access, uint32_t share) {
    return [access, share] { fake::world().opened_elsewhere.insert({own_path, {access, share}}); };
  };
  const std::string violation =
      "Error, couldn't keep the executable from being replaced. ([Error 32] The process cannot "
      "access the file because it is being used by another process.)\n";
  const Case cases[] = {
      {"an antivirus reading it, sharing reading only", opened(0x80000000, sys::file_share_read),
       ""},
      {"an indexer reading it, sharing everything", opened(0x80000000, share_all), ""},
      {"another start of it running",
       opened(sys::file_execute, sys::file_share_read | sys::file_share_delete), ""},
      {"its attributes read, sharing nothing", opened(sys::file_read_attributes, 0), ""},
      {"held for DELETE, as one who may rename it at any moment",
       opened(sys::delete_access | sys::file_read_attributes, share_all), violation},
      {"read without sharing reading", opened(0x80000000, 0), violation},
      {"its identity cannot be read",
       [] { fake::world().fail("GetFileInformationByHandle", 1, 1); },
       "Error, couldn't keep the executable from being replaced. ([Error 1] )\n"},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange();
    std::optional<fake::Ended> ended;
    try {
      launcher::launcher_main();
    } catch (const fake::Ended& e) {
      ended = e;
    }
    const fake::World& w = fake::world();
    if (c.err.empty()) {
      EXPECT_FALSE(ended.has_value()) << c.what << ": " << w.err;
      EXPECT_EQ(w.launches.size(), 1u) << c.what;
      continue;
    }
    ASSERT_TRUE(ended.has_value()) << c.what;
    EXPECT_EQ(ended->code, 2) << c.what;
    EXPECT_EQ(w.err, c.err) << c.what;
    // Before anything is unpacked: nothing to leave behind.
    EXPECT_EQ(w.count("CreateDirectoryW"), 0) << c.what;
    EXPECT_EQ(w.count("CreateProcessW"), 0) << c.what;
    EXPECT_EQ(w.count_call("CloseHandle C:\\Apps\\tool.exe"), c.err == violation ? 0 : 1) << c.what;
  }
}

TEST_F(MainFlow, ExecutableDirectoryIsTheOwnPathCutAtItsLastBackslash) {
  struct Case {
    std::u16string module;
    std::string directory;
  };
  const Case cases[] = {{u"C:\\Apps\\tool.exe", "C:\\Apps"},
                        {u"C:\\tool.exe", "C:"},
                        {u"\\\\server\\share\\my apps\\t.exe", "\\\\server\\share\\my apps"}};
  for (const Case& c : cases) {
    SetUp();
    fake::world().module_file_name = c.module;
    fake::world().files[c.module] = "MZ";
    fake::world().current_directory = u"C:\\work";
    launcher::launcher_main();
    EXPECT_EQ(variable_text("VORLEX_ONEFILE_DIRECTORY"), c.directory);
  }
}

TEST_F(MainFlow, ChildHandsOverToRunCodeWithoutUnpackingAnything) {
  become_child_of_live_parent();
  fake::World& w = fake::world();
  // As its parent starts it: by its file name on the command line; run_code gets the full
  // path in its place.
  w.argv = {u"tool.exe", u"x y", u""};
  int32_t seen_argc = 0;
  std::vector<std::u16string> seen_argv;
  std::u16string seen_path;
  fake::Dll dll;
  dll.run_code = [&](int32_t argc, char16_t** argv, const char16_t* dll_path) {
    seen_argc = argc;
    for (int32_t i = 0; i < argc; ++i) seen_argv.push_back(argv[i]);
    seen_path = dll_path;
    return 7;
  };
  w.dlls[child_unpack_directory + u"\\app.dll"] = dll;
  size_t environment_size = w.environment.size();

  EXPECT_EQ(launcher::launcher_main(), 7);

  EXPECT_EQ(seen_argc, 3);
  EXPECT_EQ(seen_argv, (std::vector<std::u16string>{own_path, u"x y", u""}));
  EXPECT_EQ(fake::utf8(seen_path), fake::utf8(child_unpack_directory + u"\\app.dll"));
  EXPECT_EQ(w.calls.front(), "SetDefaultDllDirectories 3072");
  expect_calls_in_order({"SetDllDirectoryW \"\"", "OpenProcess", "GetFullPathNameW",
                         "attached_payload",
                         "AddDllDirectory " + fake::utf8(child_unpack_directory),
                         "LoadLibraryExW " + fake::utf8(child_unpack_directory) + "\\app.dll 3328",
                         "GetProcAddress run_code"});
  // No handler, no files, no directories, no variables, no grandchild.
  EXPECT_EQ(w.count("SetConsoleCtrlHandler"), 0);
  EXPECT_EQ(w.count("CreateDirectoryW"), 0);
  EXPECT_EQ(w.count("WriteFile"), 0);
  EXPECT_EQ(w.count("SetEnvironmentVariableW"), 0);
  EXPECT_EQ(w.count("CreateProcessW"), 0);
  EXPECT_EQ(w.environment.size(), environment_size);
}

// The decoder with its window and the reader's buffers are given back before the program
// runs (the child) and before the wait for the child (the parent), together with the
// directory cache: nothing the launcher allocated is held while the program runs.
TEST_F(MainFlow, NeitherRoleHoldsHeapMemoryWhileTheProgramRuns) {
  fake::World& w = fake::world();
  w.blob = blob_builder::blob_of(
      {{u"app.dll", blob_builder::noise(300000)}, {u"lib\\helper.dll", "MZ"}});
  std::optional<size_t> parent_live;
  w.after_call = [&](const std::string& call) {
    if (call.rfind("CreateProcessW ", 0) == 0) parent_live = fake::world().live_bytes();
  };
  EXPECT_EQ(launcher::launcher_main(), 0);
  ASSERT_TRUE(parent_live);
  EXPECT_EQ(*parent_live, 0u);

  launcher_test::start_fresh_process();
  become_child_of_live_parent();
  fake::World& child = fake::world();
  child.module_file_name = own_path;
  child.files[own_path] = "MZ";
  child.blob = blob_builder::blob_of({{u"app.dll", blob_builder::noise(300000)}});
  std::optional<size_t> child_live;
  fake::Dll dll;
  dll.run_code = [&](int32_t, char16_t**, const char16_t*) {
    child_live = fake::world().live_bytes();
    return 0;
  };
  child.dlls[child_unpack_directory + u"\\app.dll"] = dll;
  EXPECT_EQ(launcher::launcher_main(), 0);
  ASSERT_TRUE(child_live);
  EXPECT_EQ(*child_live, 0u);
}

TEST_F(MainFlow, ChildEndsWithTwoWhenTheProgramDllFailsToLoadOrLacksRunCode) {
  struct Case {
    const char* what;
    bool dll_present;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"no DLL that loads", false, "",
       "Error, load DLL. ([Error 126] The specified module could not be found.)\n"
       "app.dll is not a DLL.\n"},
      {"no run_code export", true, "Error, DLL entry point not found.\n", ""},
  };
  for (const Case& c : cases) {
    SetUp();
    become_child_of_live_parent();
    if (c.dll_present) {
      fake::Dll dll;
      dll.exports = {"run_code@12"};
      fake::world().dlls[child_unpack_directory + u"\\app.dll"] = dll;
    }
    fake::Ended ended = fake::run_to_end([] { launcher::launcher_main(); });
    EXPECT_EQ(ended.kind, fake::Ended::Kind::exit) << c.what;
    EXPECT_EQ(ended.code, 2) << c.what;
    EXPECT_EQ(fake::world().out, c.out) << c.what;
    EXPECT_EQ(fake::world().err, c.err) << c.what;
  }
}

// The loader's 126 and 193 name no module; the walk names it on the line after. Other codes
// (a refused directory, a locked file) say what they mean already.
TEST_F(MainFlow, TheLoadFailureNamesTheMissingDllFor126And193Only) {
  struct Case {
    uint32_t code;
    std::string err;
  };
  const std::string missing =
      "libstdc++-6.dll, needed by app.dll, is in neither the application nor System32.\n";
  const Case cases[] = {
      {126, "Error, load DLL. ([Error 126] The specified module could not be found.)\n" + missing},
      {193, "Error, load DLL. ([Error 193] %1 is not a valid Win32 application.)\n" + missing},
      {5, "Error, load DLL. ([Error 5] Access is denied.)\n"},
      {32,
       "Error, load DLL. ([Error 32] The process cannot access the file because it is being "
       "used by another process.)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    SetUp();
    become_child_of_live_parent();
    pack::testing::PeSpec spec;
    spec.dll = true;
    spec.locator = pack::testing::PeSpec::Locator::none;
    spec.imports = {"KERNEL32.dll", "libstdc++-6.dll"};
    const std::vector<uint8_t> image = pack::testing::build_pe(spec);
    fake::world().files[child_unpack_directory + u"\\app.dll"].assign(image.begin(), image.end());
    fake::world().fail("LoadLibraryExW", 1, c.code);
    fake::Ended ended = fake::run_to_end([] { launcher::launcher_main(); });
    EXPECT_EQ(ended.code, 2);
    EXPECT_EQ(fake::world().err, c.err);
  }
}

// A GUI build started from the desktop: the parent cannot write below TEMP and has no
// standard error. The box says what the line would, and why, titled with the executable's
// name; the exit code stays.
TEST_F(MainFlow, AnUnwritableTempIsNamedOnTheReasonLineOrInTheBox) {
  for (bool gui : {false, true}) {
    SCOPED_TRACE(gui ? "no standard error" : "standard error");
    SetUp();
    fake::World& w = fake::world();
    w.environment[u"TEMP"] = u"C:\\T";
    w.err_usable = !gui;
    w.fail("CreateDirectoryW", 1, sys::error_access_denied, true);
    fake::Ended ended = fake::run_to_end([] { launcher::launcher_main(); });
    EXPECT_EQ(ended.code, 2);
    const std::string dll_path =
        fake::utf8(launcher::process_state().unpack_directory.path) + "\\app.dll";
    const std::string line = "Error, failed to open '" + dll_path + "' for writing.";
    const std::string reason =
        "[Error 5] Access is denied. The unpack directory is chosen by TEMP, which is 'C:\\T'.";
    if (gui) {
      EXPECT_EQ(w.err, "");
      ASSERT_EQ(w.message_boxes.size(), 1u);
      EXPECT_EQ(fake::utf8(w.message_boxes[0].title), "tool.exe");
      EXPECT_EQ(fake::utf8(w.message_boxes[0].text), line + "\n" + reason);
    } else {
      EXPECT_EQ(w.err, line + "\n" + reason + "\n");
      EXPECT_TRUE(w.message_boxes.empty());
      EXPECT_EQ(w.count_call("LoadLibraryExW user32.dll 2048"), 0);
    }
  }
}

TEST_F(MainFlow, ParentEndsBeforeReadingThePayloadWhenTheHandlerCannotBeRegistered) {
  fake::world().fail("SetConsoleCtrlHandler", 1);
  fake::Ended ended = fake::run_to_end([] { launcher::launcher_main(); });
  EXPECT_EQ(ended.kind, fake::Ended::Kind::exit);
  EXPECT_EQ(ended.code, 2);
  EXPECT_EQ(fake::world().out, "Error, failed to register signal handler.\n");
  EXPECT_EQ(fake::world().count("attached_payload"), 0);
}

// The cleanup removes the directory only once it is in use: from before the first name is
// read, so that a payload that fails halfway (here at once) still has its files removed.
TEST_F(MainFlow, TheUnpackDirectoryIsInUseBeforeTheFirstNameIsRead) {
  blob_builder::Bytes garbage(payload::blob_magic, payload::blob_magic + 3);
  garbage.insert(garbage.end(), 20, 0xEE);
  fake::world().blob = garbage;
  fake::Ended ended = fake::run_to_end([] { launcher::launcher_main(); });
  EXPECT_EQ(ended.code, 2);
  EXPECT_EQ(fake::world().out, std::string(diagnostics::msg_decode_failed) + "\n");
  EXPECT_TRUE(launcher::unpack_directory_in_use(launcher::process_state().unpack_directory));

  // Nor any earlier: a stub without a payload has made nothing.
  SetUp();
  fake::world().blob.clear();
  fake::run_to_end([] { launcher::launcher_main(); });
  EXPECT_EQ(fake::world().out, std::string(diagnostics::msg_no_attached_data) + "\n");
  EXPECT_FALSE(launcher::unpack_directory_in_use(launcher::process_state().unpack_directory));
}

// A payload changed on the way down: the parent ends with the decoder's message before any
// child starts, and leaves nothing of the run behind, whether the damage shows before the
// first file or after the last.
TEST_F(MainFlow, ADamagedPayloadEndsTheParentWithItsMessageAndRemovesWhatItUnpacked) {
  const std::vector<blob_builder::Entry> entries = {
      {u"app.dll", "MZ"}, {u"lib\noise.bin", blob_builder::noise(300000)}, {u"z.txt", "z"}};
  struct Case {
    const char* what;
    size_t from_end;  // of the frame: the byte changed
    bool files_written;
  };
  const Case cases[] = {
      {"its checksum changed", 1, true},
      // The first block's type made the reserved one: nothing of the frame decodes.
      {"its first block header changed", 0, false},
  };
  for (const Case& c : cases) {
    SetUp();
    fake::World& w = fake::world();
    w.blob = blob_builder::blob_of(entries);
    const size_t at =
        c.from_end == 0 ? 3 + 6 : w.blob.size() - payload::blob_tail_size - c.from_end;
    w.blob[at] ^= c.from_end == 0 ? (~w.blob[at] & 0x06) : 0x06;
    bool any_file_written = false;
    w.after_call = [&](const std::string&) {
      const std::u16string directory = launcher::process_state().unpack_directory.path;
      for (const auto& [path, content] : fake::world().files) {
        any_file_written |= path.rfind(directory + u"\\", 0) == 0;
      }
    };
    fake::Ended ended = fake::run_to_end([] { launcher::launcher_main(); });
    EXPECT_EQ(ended.kind, fake::Ended::Kind::exit) << c.what;
    EXPECT_EQ(ended.code, 2) << c.what;
    EXPECT_EQ(w.out, std::string(diagnostics::msg_decode_failed) + "\n") << c.what;
    EXPECT_EQ(w.err, "") << c.what;
    EXPECT_EQ(any_file_written, c.files_written) << c.what;
    EXPECT_EQ(w.count("CreateProcessW"), 0) << c.what;
    const std::u16string directory = launcher::process_state().unpack_directory.path;
    EXPECT_EQ(w.directories.count(directory), 0u) << c.what;
    EXPECT_EQ(w.files.count(directory + launcher::run_mark_suffix), 0u) << c.what;
    for (const auto& [path, content] : w.files) {
      EXPECT_NE(path.rfind(directory, 0), 0u) << c.what << ": left " << fake::utf8(path);
    }
  }
}

TEST_F(MainFlow, NormalizesWhatTheExpansionLeftBeforeReportingItsFailure) {
  // A temporary directory so long that the literal text after {TEMP} no longer fits.
  fake::world().temp_path = u"C:\\" + std::u16string(4085, u'x') + u"\\";
  fake::Ended ended = fake::run_to_end([] { launcher::launcher_main(); });
  EXPECT_EQ(ended.kind, fake::Ended::Kind::abort);
  EXPECT_EQ(fake::world().err,
            "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\n");
  expect_calls_in_order({"GetTempPathW", "GetFullPathNameW", "fprintf", "abort"});
  EXPECT_EQ(fake::world().count("SetConsoleCtrlHandler"), 0);
}

TEST_F(MainFlow, ReportsATempDirectoryThatCannotBeHad) {
  fake::world().fail("GetTempPathW", 1, 0);
  fake::Ended ended = fake::run_to_end([] { launcher::launcher_main(); });
  EXPECT_EQ(ended.kind, fake::Ended::Kind::abort);
  EXPECT_EQ(fake::world().err,
            "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\n");
  EXPECT_EQ(fake::world().count("GetFullPathNameW"), 0);
}

// The child's line carries our file name where the user typed a name of his own: a start
// typed by a shorter one ("t" for t.exe) can give a line that CreateProcessW does not take,
// and ends before anything is unpacked.
TEST_F(MainFlow, ParentRefusesAChildCommandLineThatCannotBeStartedBeforeUnpacking) {
  struct Case {
    size_t argument;
    bool fits;
  };
  // The child's line: tool.exe (8 units), a blank and the argument.
  const Case cases[] = {{32766 - 9, true}, {32767 - 9, false}};
  for (const Case& c : cases) {
    SetUp();
    fake::World& w = fake::world();
    w.argv = {u"t", std::u16string(c.argument, u'a')};
    std::optional<fake::Ended> ended;
    try {
      launcher::launcher_main();
    } catch (const fake::Ended& e) {
      ended = e;
    }
    if (c.fits) {
      EXPECT_FALSE(ended.has_value()) << w.err;
      ASSERT_EQ(w.launches.size(), 1u);
      EXPECT_EQ(w.launches[0].command_line.size(), 32766u);
      EXPECT_EQ(fake::utf8(w.launches[0].application), fake::utf8(own_path));
      continue;
    }
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->kind, fake::Ended::Kind::exit);
    EXPECT_EQ(ended->code, 2);
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, "Error, the command line is too long to start the program.\n");
    EXPECT_EQ(w.count("attached_payload"), 0);
    EXPECT_EQ(w.count("CreateDirectoryW"), 0);
    EXPECT_EQ(w.count("CreateFileW"), 0);
    EXPECT_EQ(w.count("CreateProcessW"), 0);
  }
}

// Without the system's generator there is no name another user cannot guess: the parent
// reports the expansion and creates nothing.
TEST_F(MainFlow, ParentWithoutARandomGeneratorUnpacksNothing) {
  fake::world().fail("RtlGenRandom", 1);
  fake::Ended ended = fake::run_to_end([] { launcher::launcher_main(); });
  EXPECT_EQ(ended.kind, fake::Ended::Kind::abort);
  EXPECT_EQ(fake::world().err,
            "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\n");
  EXPECT_EQ(fake::world().count("CreateDirectoryW"), 0);
  EXPECT_EQ(fake::world().count("SetConsoleCtrlHandler"), 0);
}

TEST_F(MainFlow, AProcessInsideARunThatCannotExamineItsParentEndsInsteadOfStartingAChain) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool inside_a_run;
    bool ends;
    uint32_t code;
  };
  const Case cases[] = {
      {"access to the parent denied, inside a run",
       [] { fake::world().fail("OpenProcess", 1, sys::error_access_denied); }, true, true, 5},
      {"the parent's image path unreadable, inside a run",
       [] { fake::world().fail("K32GetModuleFileNameExW", 1, 299); }, true, true, 299},
      // Started by the user from a program that holds a stale variable: no {RANDOM} value.
      {"access denied, started by the user",
       [] { fake::world().fail("OpenProcess", 1, sys::error_access_denied); }, false, false, 0},
      // A process that has ended is no parent of ours: the usual parent role.
      {"the parent has ended, inside a run", [] { fake::world().processes.erase(100); }, true,
       false, 0},
      // A program that started its executable again and ended: its parent has ended too but
      // is still openable, and its image path can no longer be read.
      {"the parent has ended but is still openable, inside a run",
       [] {
         fake::world().processes.erase(100);
         fake::world().exited_processes.insert(100);
       },
       true, false, 0},
      // Seen under Wine: the modules of a process that is ending are gone before it counts
      // as ended.
      {"the parent's image path unreadable because it is ending, inside a run",
       [] {
         fake::world().fail("K32GetModuleFileNameExW", 1, sys::error_access_denied);
         fake::world().after_call = [](const std::string& call) {
           if (call.rfind("K32GetModuleFileNameExW", 0) == 0) {
             fake::world().processes.erase(100);
             fake::world().exited_processes.insert(100);
           }
         };
       },
       true, false, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    become_child_of_live_parent();
    if (!c.inside_a_run) fake::world().environment.erase(u"VORLEX_ONEFILE_RANDOM");
    c.arrange();
    std::optional<fake::Ended> ended;
    try {
      launcher::launcher_main();
    } catch (const fake::Ended& e) {
      ended = e;
    }
    if (c.ends) {
      ASSERT_TRUE(ended.has_value()) << c.what;
      EXPECT_EQ(ended->kind, fake::Ended::Kind::exit) << c.what;
      EXPECT_EQ(ended->code, 2) << c.what;
      EXPECT_EQ(fake::world().err.rfind("Error, couldn't examine the parent process. ([Error " +
                                            std::to_string(c.code) + "]",
                                        0),
                0u)
          << c.what << ": " << fake::world().err;
      EXPECT_EQ(fake::world().count("CreateProcessW"), 0) << c.what;
      EXPECT_EQ(fake::world().count("CreateFileW"), 0) << c.what;
    } else {
      EXPECT_FALSE(ended.has_value()) << c.what << ": " << fake::world().err;
      EXPECT_EQ(fake::world().count("CreateProcessW"), 1) << c.what;
    }
  }
}

TEST_F(MainFlow, ExpandsTheSpecTheExecutableCarries) {
  fake::World& w = fake::world();
  w.spec_slot = u"{TEMP}\\runs_{PID}_{RANDOM}";
  w.directories.insert(u"C:\\T\\runs");
  EXPECT_EQ(launcher::launcher_main(), 0);
  EXPECT_EQ(fake::utf8(launcher::process_state().unpack_directory.path),
            "C:\\T\\runs_4242_" + variable_text("VORLEX_ONEFILE_RANDOM"));

  // The message names the spec as the executable carries it.
  SetUp();
  fake::world().spec_slot = u"{CACHE_DIR}\\App\\run_{PID}_{RANDOM}";
  fake::world().shell_folders.clear();
  fake::Ended ended = fake::run_to_end([] { launcher::launcher_main(); });
  EXPECT_EQ(ended.kind, fake::Ended::Kind::abort);
  EXPECT_EQ(fake::world().err,
            "Error, couldn't runtime expand spec '{CACHE_DIR}\\App\\run_{PID}_{RANDOM}'.\n");

  // A slot without its terminator is nothing the packer writes.
  SetUp();
  fake::world().spec_slot_terminated = false;
  ended = fake::run_to_end([] { launcher::launcher_main(); });
  EXPECT_EQ(ended.kind, fake::Ended::Kind::abort);
  EXPECT_EQ(fake::world().err, "");
  EXPECT_EQ(fake::world().count("CreateDirectoryW"), 0);
}

TEST_F(MainFlow, AChildJoinsItsRunOrStartsAfreshWhenTheRunIsEnding) {
  char16_t token[launcher::run_token_name_capacity];
  launcher::run_token_name(u"onefile_100_123456_AbCdEfGhIj_", token);
  std::u16string ending = token;
  ending.replace(ending.find(u"-run-"), 5, u"-end-");
  struct Case {
    const char* what;
    bool token_held;  // by the parent
    bool run_ending;  // the parent has begun its cleanup
    bool child;
    bool parent_ends_after_role_detection = false;
  };
  const Case cases[] = {
      {"the parent holds the token", true, false, true},
      // The parent already decided about the directory: it may be gone at any moment.
      {"the parent is cleaning up, others hold the token", true, true, false},
      {"the parent is cleaning up, the token is gone", false, true, false},
      // A parent that could not make a token: the child joins as it always did.
      {"a run without a token", false, false, true, false},
      // The parent cleaned up and ended between our look at it and our look at its token.
      {"the parent has ended since, and its token with it", false, false, false, true},
  };
  for (const Case& c : cases) {
    SetUp();
    become_child_of_live_parent();
    fake::World& w = fake::world();
    if (c.token_held) w.events[token].handles_elsewhere = 1;
    if (c.run_ending) w.events[ending].handles_elsewhere = 1;
    if (c.parent_ends_after_role_detection) {
      w.after_call = [](const std::string& call) {
        if (call.rfind("GetFullPathNameW", 0) == 0) {
          fake::world().processes.erase(100);
          fake::world().exited_processes.insert(100);
        }
      };
    }
    fake::Dll dll;
    dll.run_code = [](int32_t, char16_t**, const char16_t*) { return 7; };
    w.dlls[child_unpack_directory + u"\\app.dll"] = dll;
    w.child.exit_code = 8;

    EXPECT_EQ(launcher::launcher_main(), c.child ? 7 : 8) << c.what;
    EXPECT_EQ(w.count("CreateProcessW"), c.child ? 0 : 1) << c.what;
    if (c.child) {
      // Held until the process ends.
      EXPECT_EQ(w.token_handles(token), c.token_held ? 1 : 0) << c.what;
    } else {
      // A run of its own: its own id, fresh values, its own token, nothing of the old run.
      EXPECT_EQ(variable_text("VORLEX_ONEFILE_PARENT"), "4242") << c.what;
      EXPECT_NE(fake::utf8(launcher::process_state().unpack_directory.path),
                fake::utf8(child_unpack_directory))
          << c.what;
      EXPECT_EQ(w.token_handles(token), 0) << c.what;
      EXPECT_EQ(w.count("LoadLibraryExW"), 0) << c.what;
    }
  }
}

// A whole start, the parent's extraction and then its child's check and load, under a
// token whose default owner is the user (a standard user) or the Administrators group (an
// administrator elevated by "Run as administrator" or requireAdministrator, or without UAC).
TEST_F(MainFlow, AWholeStartLoadsWhatTheParentUnpackedWhateverTheTokensDefaultOwner) {
  const std::vector<uint8_t> administrators = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 32, 2, 0, 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> default_owner;
  };
  const Case cases[] = {
      {"a standard user", fake::world().user_sid},
      {"an elevated administrator", administrators},
  };
  for (const Case& c : cases) {
    SetUp();
    fake::world().default_owner = c.default_owner;
    // What the child finds when it starts: the parent's files and environment, and the
    // parent alive, holding its run's token.
    fake::World seen;
    std::u16string dll;
    fake::world().after_call = [&](const std::string& call) {
      if (call.rfind("CreateProcessW ", 0) != 0) return;
      const fake::World& w = fake::world();
      seen.directories = w.directories;
      seen.files = w.files;
      seen.descriptors = w.descriptors;
      seen.environment = w.environment;
      seen.events = w.events;
      dll = launcher::process_state().extraction.program_dll_path;
    };
    EXPECT_EQ(launcher::launcher_main(), 0) << c.what;
    ASSERT_FALSE(dll.empty()) << c.what;

    launcher_test::start_fresh_process();
    fake::World& w = fake::world();
    w.default_owner = c.default_owner;
    w.module_file_name = own_path;
    w.process_id = 4343;
    w.processes[4242] = own_path;
    w.directories = seen.directories;
    w.files = seen.files;
    w.descriptors = seen.descriptors;
    w.environment = seen.environment;
    for (auto& [name, event] : seen.events) {
      w.events[name].handles_elsewhere = event.handles_here;
    }
    w.blob = blob_builder::blob_of({{u"app.dll", "MZ"}, {u"lib\\helper.dll", "MZ"}});
    fake::Dll program;
    program.run_code = [](int32_t, char16_t**, const char16_t*) { return 7; };
    w.dlls[dll] = program;
    fake::Ended ended = fake::run_to_end([] {
      int32_t code = launcher::launcher_main();
      throw fake::Ended{fake::Ended::Kind::exit, 1000 + code};
    });
    EXPECT_EQ(ended.code, 1007) << c.what << ": " << w.out << w.err;
    EXPECT_EQ(w.count_call("LoadLibraryExW " + fake::utf8(dll) + " 3328"), 1) << c.what;
  }
}

}  // namespace
