// Removing a directory tree that the launcher made, without ever leaving it.
#pragma once

namespace launcher {

// One attempt at removing `directory` and everything below it, bottom-up, read-only files
// included. A link (a symbolic link to a file or a directory, a junction) is removed as a
// link and never entered. Every removal goes through a handle whose resolved path is checked
// to be the very path that the walk expects below the directory's own resolved path, so that
// nothing outside the tree is touched even where the system's delete calls follow links (as
// under Wine), or where a directory of the tree is swapped for a link while the walk runs:
// such an entry is left where it is, and with it the directories above it.
//
// `directory` is an absolute path (drive or UNC, plain or in \\?\ form); paths below it may be
// up to 32,767 units long. Silent; safe to run on two threads at once on the same tree (an
// entry that the other thread removed first is simply skipped). Returns true when the
// directory was removed by this attempt or was found gone.
bool remove_tree(const char16_t* directory);

}  // namespace launcher
