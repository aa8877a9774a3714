// A run directory's mark: a small file beside the directory, `<directory>.vorlex-onefile-run`,
// that the parent writes before the directory exists and removes once it is gone. It tells
// the sweep that this launcher made the directory and by which scheme its liveness is known:
// its one line names the run token (launcher/run_token.h). Only a directory with a mark of
// ours is ever swept, so a folder that merely has a name of the spec's form (made by hand, by
// another program, by a launcher of an earlier generation or of another scheme) is never
// touched, whatever its name.
//
// Beside the directory rather than in it: a program that lists its own directory sees
// exactly its payload. A file rather than a stream or an attribute: it works on every file
// system a run directory may be on (a FAT stick below {PROGRAM_DIR}) and under Wine.
//
// A run that has no token writes no mark: its directory is left to its own cleanup, and to
// nobody else's sweep, since nothing could tell another start whether it still runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace launcher {

constexpr const char16_t* run_mark_suffix = u".vorlex-onefile-run";
constexpr size_t run_mark_suffix_length = 19;
// The mark's text: a line naming the scheme and one naming the token.
constexpr size_t run_mark_content_capacity = 128;

// The mark's bytes for a directory of this name (its last path component); their count.
size_t run_mark_content(const char16_t* directory_name, char* out);

// Whether this run wrote its directory's mark: set by the main thread, read by either
// thread's cleanup.
struct RunMark {
  std::atomic<bool> written{false};
};

// Parent role, once its run token exists, right before the unpack directory is created: writes
// the mark, new, for the user alone (owner and DACL explicit, as the directory's), and
// remembers it. A mark that cannot be written leaves the run unmarked, silently.
void write_run_mark(RunMark& mark, const char16_t* unpack_directory);

// Parent role, once the unpack directory is gone (either thread): removes the mark, if this
// run wrote one. Silent.
void remove_run_mark(const RunMark& mark, const char16_t* unpack_directory);

// For the sweep: whether the file at `mark_path` is a plain file, owned by the user, that
// nobody else may change, holding exactly the mark of the directory `directory_name`.
bool is_our_run_mark(const char16_t* mark_path, const char16_t* directory_name, const uint8_t* sid,
                     uint32_t sid_length);

}  // namespace launcher
