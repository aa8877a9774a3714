// A file's path in the form that compares equal for every name of one file: its final path as
// the file system reports it, with the directory part in short form. The launcher compares
// its own executable with its parent's in this form.
#pragma once

#include <cstddef>

namespace paths {

// Rewrites path in place with the file's final path as the file system reports it.
void resolve_final_path(char16_t* path, size_t capacity);

// Rewrites path in place with its directory part in short form.
void shorten_directory_part(char16_t* path, size_t capacity);

}  // namespace paths
