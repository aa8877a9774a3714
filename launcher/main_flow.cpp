#include "launcher/main_flow.h"

#include "diagnostics/fatal.h"
#include "launcher/missing_dll.h"
#include "launcher/process_state.h"
#include "paths/environment.h"
#include "paths/final_path.h"
#include "paths/protocol.h"
#include "payload/extraction.h"
#include "payload/reader.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

namespace {

using protocol::directory_variable;
using protocol::original_argv0_variable;
using protocol::parent_variable;
using protocol::random_variable;

constexpr size_t other_image_path_capacity = 2048;
constexpr uint32_t ending_parent_wait_ms = 1000;

// True when the process runs the same executable file as we do, compared in resolved form
// so that links and short or long directory names of one file compare equal.
bool runs_our_executable(RoleDetection& detection, OwnPath& own, sys::Handle process) {
  char16_t image[other_image_path_capacity];
  if (sys::get_module_file_name_ex(process, image, other_image_path_capacity) == 0) {
    uint32_t error = sys::get_last_error();
    // A process in the middle of ending has lost its modules before it counts as ended
    // (Wine was seen so a few times in twenty restarts): one that ends within a moment was
    // no parent to examine.
    if (sys::wait_for_single_object(process, ending_parent_wait_ms) == sys::wait_object_0) {
      return false;
    }
    detection.unexaminable_parent_error = error != 0 ? error : sys::error_access_denied;
    return false;
  }
  // A child started by its parent finds the image written exactly as its own module path.
  // The same text resolves to the same file, so our own path would resolve to the very text
  // the image resolves to (the image's smaller buffer is the stricter bound); resolving it
  // a second time, a file open and two short-name walks, is spared.
  bool written_as_ours = text::wide_equal(image, own_path(own));
  paths::resolve_final_path(image, other_image_path_capacity);
  paths::shorten_directory_part(image, other_image_path_capacity);
  return written_as_ours || text::wide_equal(image, resolved_own_path(own));
}

// A child that cannot examine its parent takes the parent role and starts a child of its
// own, which cannot either: an endless chain of processes, each unpacking the payload again
// (seen under a tracer, which keeps Wine from reading the parent's memory; a security
// product that denies the access would do the same). A process started inside a launcher's
// run, which the inherited {RANDOM} value shows, therefore ends here with the reason rather
// than starting another child. A start by the user has no such value and is not affected.
void refuse_to_nest_when_the_parent_is_unexaminable(const RoleDetection& detection) {
  uint32_t unexaminable_parent_error = detection.unexaminable_parent_error;
  if (unexaminable_parent_error == 0) return;
  char16_t* inherited = paths::env_read_narrow(random_variable);
  if (inherited == nullptr) return;
  sys::crt_free(inherited);
  diagnostics::fatal_system_error(diagnostics::msg_parent_unexaminable, unexaminable_parent_error);
}

// For the packaged application: the directory that holds the executable (not the unpack
// directory), without a trailing backslash, whatever the current directory is.
void publish_executable_directory(OwnPath& own) {
  char16_t executable_directory[own_path_capacity];
  text::copy_bounded(executable_directory, own_path(own), own_path_capacity);
  if (char16_t* backslash = text::find_last_backslash(executable_directory)) *backslash = 0;
  paths::env_write_narrow(directory_variable, executable_directory);
}

// Whether the process that detect_role took for our parent has ended since.
bool parent_has_ended(const RoleDetection& detection) {
  sys::Handle process = sys::open_process(sys::synchronize, false, detection.parent_process_id);
  if (process == nullptr) return true;
  bool ended = sys::wait_for_single_object(process, 0) == sys::wait_object_0;
  sys::close_handle(process);
  return ended;
}

// A child joins the run it was started in unless that run is over or ending: then the
// directory may be gone at any moment, and the process starts a run of its own instead (a
// program that restarts itself while its old run ends). A run without a token at all is
// one whose parent could not make one, joined as before, as long as that parent lives.
// A parent that runs from the cache makes no run token: its child runs from the version
// directory too.
bool joins_its_run(ProcessState& state) {
  switch (join_run_token(state.run_token, state.unpack_directory.path)) {
    case RunJoin::joined:
      return true;
    case RunJoin::ending:
      return false;
    case RunJoin::no_token:
      if (parent_has_ended(state.role)) return false;
      join_cached_version(state.cache, state.own_path, state.unpack_directory);
      return true;
  }
  return true;
}

// The parent starts us by our file name alone (launcher/child_command_line.cpp), with the
// full path as the application name; the program gets that full path as argv[0], as it
// always has: the child's own path is the very text the parent started it by.
void put_own_path_first(ProcessState& state) {
  if (state.argument_count < 1) return;
  own_path_to_start(state.own_path);
  state.argument_vector[0] = state.own_path.reported;
}

}  // namespace

Role detect_role(RoleDetection& detection, OwnPath& own) {
  char16_t* value = paths::env_read_narrow(parent_variable);
  if (value == nullptr) return Role::parent;
  // Only the text the parent role writes: a second spelling of the same id (" 42", "+42",
  // "042") would pass for the parent and still give {PID}, and so the unpack directory,
  // another name.
  uint32_t process_id = 0;
  bool is_number = protocol::parse_process_id(value, &process_id);
  sys::crt_free(value);
  if (!is_number) return Role::parent;

  // Identifies the executable, not the run: any live process of the same file qualifies,
  // which is what lets the packaged application start this executable again.
  sys::Handle process = sys::open_process(
      sys::process_query_information | sys::process_vm_read | sys::synchronize, false, process_id);
  if (process == nullptr) {
    if (sys::get_last_error() == sys::error_access_denied) {
      detection.unexaminable_parent_error = sys::error_access_denied;
    }
    return Role::parent;
  }
  // A process that has ended is no parent, although it can be opened while anything holds a
  // handle to it (its own child, whose program started us, does): a program that starts its
  // executable again and ends, as updaters and restart buttons do, gets a fresh run. Its
  // image path could not be read either.
  if (sys::wait_for_single_object(process, 0) == sys::wait_object_0) {
    sys::close_handle(process);
    return Role::parent;
  }
  bool same_executable = runs_our_executable(detection, own, process);
  sys::close_handle(process);
  if (!same_executable) return Role::parent;
  detection.parent_process_id = process_id;
  return Role::child;
}

int32_t run_program_dll(ProcessState& state) {
  const char16_t* dll_path = state.extraction.program_dll_path;
  // The environment names the directory; only one that the user's own launcher made is
  // loaded from.
  if (uint32_t refused = check_unpack_directory_for_load(state.unpack_check,
                                                         state.unpack_directory.path, dll_path)) {
    diagnostics::fatal_system_error(diagnostics::msg_load_dll, refused);
  }
  // The DLLs that the program DLL needs come from its own directory, the unpack directory
  // and System32 only; never from beside the executable, the current directory or PATH. The
  // added directory also serves the program's own loads by plain name later on.
  sys::add_dll_directory(state.unpack_directory.path);
  sys::Module module = sys::load_library_ex(dll_path, sys::load_library_search_dll_load_dir |
                                                          sys::load_library_search_user_dirs |
                                                          sys::load_library_search_system32);
  if (module == nullptr) {
    const uint32_t error = sys::get_last_error();
    // The loader names no module: the walk finds the one it missed.
    diagnostics::Reason reason;
    if (error == sys::error_mod_not_found || error == sys::error_bad_exe_format) {
      explain_load_failure(reason, dll_path, state.unpack_directory.path);
    }
    diagnostics::fatal_system_error(diagnostics::msg_load_dll, error, &reason);
  }
  release_checked_unpack_directory(state.unpack_check);
  void* entry = sys::get_proc_address(module, "run_code");
  if (entry == nullptr) diagnostics::fatal_message(diagnostics::msg_entry_point);
  // The module stays with the process; the decoder was given back before the load.
  sys::RunCodeFn run_code = reinterpret_cast<sys::RunCodeFn>(entry);
  return run_code(state.argument_count, state.argument_vector, dll_path);
}

int32_t launcher_main() {
  ProcessState& state = process_state();
  connect_supervision(state);
  state.argument_count = sys::crt_argc();
  state.argument_vector = sys::crt_wargv();
  // Before anything can load a DLL, in both roles: a load by name searches System32 and the
  // directories added later (the child adds the unpack directory), never the directory the
  // executable lies in (a Downloads folder, where anyone may have left a DLL) nor the
  // current one. The empty DLL directory stays as well: a load that asks for the older search
  // order by its own flags (LOAD_WITH_ALTERED_SEARCH_PATH) still leaves the current
  // directory out.
  sys::set_default_dll_directories(sys::load_library_search_system32 |
                                   sys::load_library_search_user_dirs);
  sys::set_dll_directory(u"");

  read_cache_configuration(state.cache);
  Role role = detect_role(state.role, state.own_path);
  if (role == Role::parent) {
    refuse_to_nest_when_the_parent_is_unexaminable(state.role);
    begin_fresh_run_values(state.fresh_run_values);
  }
  expand_unpack_directory(state.unpack_directory, state.own_path, state.fresh_run_values);
  if (role == Role::child && !joins_its_run(state)) {
    role = Role::parent;
    begin_fresh_run_values(state.fresh_run_values);
    expand_unpack_directory(state.unpack_directory, state.own_path, state.fresh_run_values);
  }
  // Before the directory exists, so that no directory of ours is ever without its token. A
  // run from the cache needs none, unless it falls back to a directory of its own below.
  const bool tries_cache = role == Role::parent && state.cache.configured;
  if (role == Role::parent && !tries_cache) {
    create_run_token(state.run_token, state.unpack_directory.path);
  }

  // From here on a console event removes whatever has been unpacked.
  if (role == Role::parent) {
    set_signal_handler_supervision(state.supervision);
    if (!sys::set_console_ctrl_handler(signal_handler, true)) {
      diagnostics::fatal_message(diagnostics::msg_signal_handler);
    }
  }

  // Before anything is unpacked: a child that cannot be started would leave the whole
  // payload behind on every such start.
  if (role == Role::parent &&
      !build_child_command_line(state.child_command_line, state.own_path, state.argument_count,
                                state.argument_vector)) {
    diagnostics::fatal_error_line(diagnostics::msg_command_line_too_long);
  }
  // From before anything is unpacked, which is what gives someone time to swap the file,
  // until the child has been created from it.
  if (role == Role::parent) pin_own_executable(state.executable_pin, state.own_path);

  // A version in the cache is never removed by this run, so its directory is never marked in
  // use; a start that falls back gets a directory and a token of its own as without the cache.
  const bool from_cache =
      tries_cache && run_from_cache(state.cache, {state.reader, state.extraction, state.own_path,
                                                  state.unpack_directory});
  if (tries_cache && !from_cache) create_run_token(state.run_token, state.unpack_directory.path);

  if (!from_cache) {
    payload::payload_open(
        state.reader, sys::attached_payload(),
        role == Role::parent ? payload::Reading::whole_stream : payload::Reading::first_name);
    // The last step before the directory is made, so that a start that ends before it leaves
    // no mark behind; a run without a token is marked for nobody's sweep.
    if (role == Role::parent && state.run_token.created) {
      write_run_mark(state.run_mark, state.unpack_directory.path);
    }
    mark_unpack_directory_in_use(state.unpack_directory);
    state.extraction.unpack_directory_spec = state.unpack_directory.spec;
    if (!payload::extract_archive(
            state.reader, state.extraction, state.unpack_directory.path,
            role == Role::parent ? payload::Entries::all : payload::Entries::first_name_only)) {
      // A damaged payload (a byte changed on the way down): nothing of it may run, and what
      // the parent unpacked of it is of no use to anyone, so it goes, with its run mark. The
      // child leaves the directory to its parent.
      if (role == Role::parent) cleanup(state.supervision);
      diagnostics::fatal_message(diagnostics::msg_decode_failed);
    }
    // The decoder's window (in the parent as large as the frame declares: 128 MiB, all of it
    // committed on Windows) and its buffers serve no purpose once the first name or the
    // frame's end has been read: the child gives them back before the program runs, the
    // parent before it waits for the child, together with the directory cache.
    payload::payload_close(state.reader);
  }
  if (role == Role::child) {
    put_own_path_first(state);
    return run_program_dll(state);
  }

  payload::release_extraction(state.extraction);
  publish_executable_directory(state.own_path);
  paths::env_write_narrow(original_argv0_variable, state.argument_vector[0]);
  return static_cast<int32_t>(run_child_process(state.supervision));
}

}  // namespace launcher
