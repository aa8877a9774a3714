// A run's liveness token: a named kernel object that every launcher process of one run holds
// for its lifetime (the parent from before it creates the unpack directory, the child and
// every re-entered instance from before they use it). The system removes a name with the
// last handle to it, also when its holders are killed, so "no process of the run is alive"
// is the name's absence, however the run ended.
//
// Names are in the Global\ namespace, which every session of the machine shares: a user
// logged on twice has one temporary directory and two sessions, and each session's launcher
// must see the other's runs. A name is derived from the unpack directory's own name, which
// holds the run's 64 random bits, so no one can take a name before its run does. Another
// user can neither open the token (the object carries its creator's default DACL) nor make
// one vanish; an object of the same name that someone else made can only make a directory
// look held, which leaves it alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/system.h"

namespace launcher {

// "Global\vorlex-onefile-run-" and 16 hex digits, terminator included.
constexpr size_t run_token_name_capacity = 48;

// The token's name for an unpack directory of this name (its last path component).
void run_token_name(const char16_t* directory_name, char16_t* name);

// One run's token as this process holds it.
struct RunToken {
  // The token's name and its end mark's, for the own unpack directory: written by the main
  // thread when the token is created or joined, before either cleanup can run.
  char16_t name[run_token_name_capacity] = {};
  char16_t ending_name[run_token_name_capacity] = {};
  // The parent's handle, taken back by whichever thread's cleanup comes first; and whether
  // there was one at all, fixed before the console control handler is installed.
  std::atomic<sys::Handle> parent_token{nullptr};
  bool created = false;
  // The first cleanup's verdict, which the other thread's cleanup waits for (run_token.cpp).
  std::atomic<int> verdict{0};
};

// Parent role, before the unpack directory is created: creates the token and holds it until
// cleanup. A token that cannot be created leaves the run as it was before tokens existed
// (cleanup deletes, a re-entered instance joins), silently.
void create_run_token(RunToken& token, const char16_t* unpack_directory);

// Child role, before the program DLL is loaded: joins the run by opening its token, which
// this process then holds until it ends. `ending` when the parent has begun its cleanup (the
// directory may go at any moment); `no_token` when neither the token nor the parent's mark
// of its cleanup exists: the parent made none, or it has ended altogether.
enum class RunJoin { joined, ending, no_token };
RunJoin join_run_token(RunToken& token, const char16_t* unpack_directory);

// Parent role, in cleanup (on either thread): marks the run as ending, lets go of the token
// and tells whether the unpack directory may be removed: true when no other process of the
// run holds it (or the run never had a token), false while one does or when it cannot be
// told.
bool release_run_token(RunToken& token);

// For the sweep: whether any process of the run that made a directory of this name is alive.
enum class RunLiveness { alive, ended, undecidable };
RunLiveness run_liveness(const char16_t* directory_name);

}  // namespace launcher
