#include "launcher/supervision.h"

#include "diagnostics/fatal.h"
#include "launcher/remove_tree.h"
#include "launcher/session_end.h"

namespace launcher {

namespace {

// Supervision's child_process, console_event_seen and session_end_seen are shared with the
// console control handler, which the system calls on a thread of its own, and with the
// session-end window's thread (launcher/session_end.h).
//
// child_process: set by the main thread once the child runs, taken back (exchanged with null)
// by the main thread when its wait has ended. The other two threads only load it, wait on it
// and may terminate the child; they never close it, because closing a handle while another
// thread waits on it is undefined on Windows.
//
// console_event_seen and session_end_seen: set by the handler and by the window's thread
// before they load child_process. The main thread closes the handle only when both are still
// false after its exchange. All are sequentially consistent, so a thread that loaded the
// handle had set its flag before the main thread's exchange, and the main thread then sees
// the flag and leaves the handle to the ending process.
//
// The same order covers a handler that runs while the child is being started and finds no
// handle yet: the main thread, which reads the flag right after publishing the handle, then
// sees it and stops the child itself, so that no child outlives the interrupted parent and
// holds files of the unpack directory open. The window's thread is started only once the
// handle is published, so it always finds it.
//
// cleanup_claimed and cleanup_done: of the three threads, the first to exchange the claim
// removes the unpack directory (and its mark, and lets go of the run token); it sets done
// when it is through. Any other thread's cleanup waits for done and removes nothing: none of
// them may let the process end (the main thread by returning, the window's thread by
// answering WM_ENDSESSION, the handler by returning to the system's default handling) while
// the removal is under way on another thread, which the process's end would cut short.
//
// The handler is the one reader of the run that is not handed it: the system calls it with
// the event alone. So the run it cleans up is kept here, set once by the main thread before
// the handler is installed (installing it orders the write before every call) and never
// changed.
Supervision* handled = nullptr;

// What Windows reports for a process ended by Ctrl+C. A lingering child is stopped with it
// rather than with 0, so an interrupted run never passes for a successful one.
using sys::status_control_c_exit;
constexpr int delete_retries_after_the_child = 20;
constexpr uint32_t delete_retry_pause_ms = 100;
constexpr uint32_t other_cleanup_poll_ms = 5;

// The system ends a console process 5 seconds after a closed console, a logoff or a shutdown
// reached its handler, and a process whose window has not answered WM_ENDSESSION about as
// soon; whatever the removal has not done by then stays for a later start's sweep. So the
// child, which got the same event or its own WM_ENDSESSION, is given 3 seconds to end, and
// the removal the 2 seconds that remain, less half a second for the process's own end:
// removing a tree took, under Wine, 5 ms for the test payload (3 files), 75 ms for 300 files
// in 10 directories and 250 ms for 1000 files in 60; so the first attempt fits with room
// for 10 retries of 100 ms, for files that a stopped child lets go of only as it goes.
static_assert(ending_within_the_systems_limit.lingering_child_wait_ms +
                      ending_within_the_systems_limit.delete_retries * delete_retry_pause_ms <=
                  4500,
              "an ending within the system's limit leaves room for the removal and the end");

bool still_a_directory(const char16_t* path) {
  uint32_t attributes = sys::get_file_attributes(path);
  return attributes != sys::invalid_file_attributes &&
         (attributes & sys::file_attribute_directory) != 0;
}

// A file still held open by a process that outlives the child makes the removal fail; such
// a holder usually lets go within moments, so the removal is retried for two seconds, then
// the directory is left in silence. Each attempt is a fresh walk of the tree (remove_tree),
// which both threads may run at once.
// The mark goes only with the directory: a directory left behind keeps it, so that a later
// start's sweep can take both.
void delete_unpack_directory(Supervision& supervision, int delete_retries) {
  const char16_t* directory = supervision.unpack_directory->path;
  bool gone = remove_tree(directory);
  for (int retry = 0; retry < delete_retries; ++retry) {
    if (!still_a_directory(directory)) {
      gone = true;
      break;
    }
    sys::sleep(delete_retry_pause_ms);
    gone = remove_tree(directory);
  }
  if (gone) remove_run_mark(*supervision.run_mark, directory);
}

// The child ends with this process however it ends (killed from Task Manager, a crash): the
// job's only handle is ours and is never closed, so the system closes it with the process
// and kills what the job holds. Processes that the packaged program starts break away
// silently and live on as they would without the launcher. A job that cannot be had (the
// launcher runs in a job that forbids it) changes nothing else: the child runs without.
// The child is created suspended and resumed only after the assignment, so that nothing it
// starts can escape the job before it is in it.
void put_child_in_job(sys::Handle process) {
  sys::Handle job = sys::create_job_object();
  if (job == nullptr) return;
  if (!sys::set_job_limit_flags(job, sys::job_object_limit_kill_on_job_close |
                                         sys::job_object_limit_silent_breakaway_ok) ||
      !sys::assign_process_to_job_object(job, process)) {
    sys::close_handle(job);
  }
}

// A console event or the session's end while the child runs: it got the event too, or its own
// WM_ENDSESSION, and is given so long to end on its own.
void stop_lingering_child(Supervision& run, uint32_t wait_ms) {
  sys::Handle process = run.child_process.load();
  if (process == nullptr) return;
  if (sys::wait_for_single_object(process, wait_ms) != sys::wait_object_0) {
    sys::terminate_process(process, status_control_c_exit);
  }
}

// See cleanup_claimed above.
void remove_once(Supervision& run, int delete_retries) {
  if (run.cleanup_claimed.exchange(true)) {
    while (!run.cleanup_done.load()) sys::sleep(other_cleanup_poll_ms);
    return;
  }
  // Before the first entry is read nothing can exist that belongs to us. A re-entered
  // instance that still runs from the directory keeps it; the next start's sweep removes it
  // once the last process of the run has ended.
  if (unpack_directory_in_use(*run.unpack_directory) && release_run_token(*run.run_token)) {
    delete_unpack_directory(run, delete_retries);
  }
  run.cleanup_done.store(true);
}

// The session-end window's WM_ENDSESSION, on the window's thread.
void end_the_session(void* context) {
  Supervision& run = *static_cast<Supervision*>(context);
  run.session_end_seen.store(true);
  cleanup_before_the_end(run, ending_within_the_systems_limit);
}

}  // namespace

uint32_t run_child_process(Supervision& run) {
  const char16_t* application = own_path_to_start(*run.own_path);

  sys::StartupInfo startup = {};
  startup.flags = sys::startf_usestdhandles;
  startup.std_input = sys::get_std_handle(sys::std_input_handle);
  startup.std_output = sys::get_std_handle(sys::std_output_handle);
  startup.std_error = sys::get_std_handle(sys::std_error_handle);

  // Whatever the path leads to when it is no longer the file held since the start never runs
  // as our child. On Windows the held handle keeps the file from being renamed or replaced;
  // this finds a swap made all the same, where sharing is not enforced (a change made on the
  // server of a network share, or from Linux under Wine). Unlike a child that cannot be
  // started, this leaves nothing to look at in the directory (the payload came whole from
  // the image), and each such start would otherwise leave the whole payload behind: the
  // directory is removed.
  if (!own_path_names_pinned_executable(*run.executable_pin, *run.own_path)) {
    cleanup(run);
    diagnostics::fatal_error_line(diagnostics::msg_executable_replaced);
  }

  // No new console and no process group of its own: a console event reaches the child too.
  sys::ProcessInformation created = {};
  if (!sys::create_process(application, run.child_command_line->line, true,
                           sys::normal_priority_class | sys::create_suspended, startup, &created)) {
    // No cleanup: what was extracted stays for the user to look at.
    diagnostics::fatal_system_error(diagnostics::msg_launch_child, sys::get_last_error());
  }
  // From here on the child holds its image open itself. The handle is not kept for the run:
  // a program that updates itself renames its running executable and writes the new one in
  // its place, which Windows allows a running image and the handle would refuse.
  release_own_executable_pin(*run.executable_pin);
  put_child_in_job(created.process);
  sys::resume_thread(created.thread);
  sys::close_handle(created.thread);
  // While the child runs this thread only waits: stale run directories are removed then, or
  // a run from the cache removes the versions that no run uses any more.
  if (run.cache != nullptr && run.cache->in_use) {
    remove_unused_cache_versions(*run.cache);
  } else {
    start_sweep(*run.sweep, run.unpack_directory->path);
  }

  // The main thread keeps its own copy and waits on that; see child_process above.
  sys::Handle process = created.process;
  run.child_process.store(process);
  // An event seen by now may have been handled while the child was starting, with no handle
  // to stop. The process ends as soon as that handler returns, so the child gets no grace
  // period here.
  if (process != nullptr && run.console_event_seen.load()) {
    sys::terminate_process(process, status_control_c_exit);
  }
  if (process != nullptr) {
    run.session_end = {end_the_session, &run};
    start_session_end_window(run.session_end);
  }

  uint32_t exit_code = 0;
  if (process != nullptr) {
    sys::wait_for_single_object(process, sys::infinite);
    run.child_process.exchange(nullptr);
    if (!sys::get_exit_code_process(process, &exit_code)) exit_code = 1;
    if (!run.console_event_seen.load() && !run.session_end_seen.load()) {
      sys::close_handle(process);
    }
  }

  cleanup(run);
  finish_sweep(*run.sweep);
  return exit_code;
}

void cleanup(Supervision& run) {
  // No child to wait for: the main thread cleans up after its wait has taken the handle back,
  // or before a child was started.
  remove_once(run, delete_retries_after_the_child);
}

void cleanup_before_the_end(Supervision& run, const EndingBudget& budget) {
  stop_lingering_child(run, budget.lingering_child_wait_ms);
  remove_once(run, budget.delete_retries);
}

void set_signal_handler_supervision(Supervision& supervision) { handled = &supervision; }

int SYS_WINAPI signal_handler(uint32_t event) {
  switch (event) {
    case sys::ctrl_c_event:
    case sys::ctrl_break_event:
      handled->console_event_seen.store(true);
      cleanup_before_the_end(*handled, unhurried_ending);
      break;
    // The system ends the process soon after these (see the figures above). Logoff and
    // shutdown reach the handler only while the process has not loaded user32: once the
    // session-end window's thread has, the window gets the session's end instead.
    case sys::ctrl_close_event:
    case sys::ctrl_logoff_event:
    case sys::ctrl_shutdown_event:
      handled->console_event_seen.store(true);
      cleanup_before_the_end(*handled, ending_within_the_systems_limit);
      break;
    default:
      break;
  }
  // Not handled: the next handler runs, and the system's default handling ends the process.
  return 0;
}

}  // namespace launcher
