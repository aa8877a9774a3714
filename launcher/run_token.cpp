#include "launcher/run_token.h"

#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

namespace {

constexpr const char16_t* token_prefix = u"Global\\vorlex-onefile-run-";
// Held by a parent from the start of its cleanup to its end: tells a process that joins in
// the meantime that the directory is about to go.
constexpr const char16_t* ending_prefix = u"Global\\vorlex-onefile-end-";

// The parent's handle (RunToken::parent_token) is taken back by whichever thread's
// cleanup comes first. That thread alone looks for other holders and leaves its verdict for
// the other: two threads that looked at once would each hold the name open for the other's
// look, and both would keep the directory.
enum Verdict : int { undecided, may_delete, keep };
constexpr uint32_t verdict_poll_ms = 5;

// The prefix and the FNV-1a of the directory's name, as written: names of the launcher's
// form already differ in 64 random bits, so any fair mix of them keeps runs apart.
void name_with_prefix(const char16_t* prefix, const char16_t* directory_name, char16_t* name) {
  name[0] = 0;
  text::append_text(name, prefix, run_token_name_capacity);
  text::append_hex64(name, text::fnv1a_hash(directory_name, false), run_token_name_capacity);
}

void compute_names(RunToken& token, const char16_t* unpack_directory) {
  name_with_prefix(token_prefix, text::last_component(unpack_directory), token.name);
  name_with_prefix(ending_prefix, text::last_component(unpack_directory), token.ending_name);
}

bool name_exists(const char16_t* name) {
  sys::Handle event = sys::open_event(sys::synchronize, name);
  if (event == nullptr) return false;
  sys::close_handle(event);
  return true;
}

}  // namespace

void run_token_name(const char16_t* directory_name, char16_t* name) {
  name_with_prefix(token_prefix, directory_name, name);
}

void create_run_token(RunToken& run, const char16_t* unpack_directory) {
  compute_names(run, unpack_directory);
  sys::Handle token = sys::create_event(run.name);
  run.created = token != nullptr;
  run.parent_token.store(token);
}

RunJoin join_run_token(RunToken& run, const char16_t* unpack_directory) {
  compute_names(run, unpack_directory);
  // Kept open until this process ends: the handle is what holds the run's directory. The
  // parent marks its cleanup before it lets go of its own handle, so a token opened here
  // with no mark yet holds the directory against that cleanup.
  sys::Handle token = sys::open_event(sys::synchronize, run.name);
  if (name_exists(run.ending_name)) {
    if (token != nullptr) sys::close_handle(token);
    return RunJoin::ending;
  }
  return token != nullptr ? RunJoin::joined : RunJoin::no_token;
}

bool release_run_token(RunToken& run) {
  if (!run.created) return true;
  sys::Handle token = run.parent_token.exchange(nullptr);
  if (token == nullptr) {
    while (run.verdict.load() == undecided) sys::sleep(verdict_poll_ms);
    return run.verdict.load() == may_delete;
  }
  // Never closed: it lives as long as this process, for processes that join from now on.
  sys::create_event(run.ending_name);
  sys::close_handle(token);
  bool unheld = false;
  sys::Handle held = sys::open_event(sys::synchronize, run.name);
  if (held != nullptr) {
    sys::close_handle(held);
  } else {
    unheld = sys::get_last_error() == sys::error_file_not_found;
  }
  run.verdict.store(unheld ? may_delete : keep);
  return unheld;
}

RunLiveness run_liveness(const char16_t* directory_name) {
  char16_t name[run_token_name_capacity];
  run_token_name(directory_name, name);
  sys::Handle token = sys::open_event(sys::synchronize, name);
  if (token != nullptr) {
    sys::close_handle(token);
    return RunLiveness::alive;
  }
  // Only a name that does not exist tells that the run is over; anything else (an object of
  // another type, one that we may not open) leaves the directory alone.
  return sys::get_last_error() == sys::error_file_not_found ? RunLiveness::ended
                                                            : RunLiveness::undecidable;
}

}  // namespace launcher
