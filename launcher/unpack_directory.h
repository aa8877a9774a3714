// The run's unpack directory: the configured spec expanded, made absolute, then fixed for the
// life of the process. Both roles expand the same spec with the same inherited values, so the
// child finds the directory its parent made.
#pragma once

namespace launcher {

// The directory's path (launcher/process_state.h holds it).
char16_t* unpack_directory();

// Expands the configured spec into the unpack directory and makes it absolute; ends the
// process with the spec in its message when the expansion fails.
void expand_unpack_directory();

// Replaces the unpack directory by its absolute form; aborts on failure.
void normalize_unpack_directory();

// Set right before the first entry is read; the cleanup removes the directory only then.
void mark_unpack_directory_in_use();
bool unpack_directory_in_use();

}  // namespace launcher
