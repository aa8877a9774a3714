// The launcher's own executable path, in plain form (as GetModuleFileNameW reports it) and in
// resolved form (final path, prefix taken off, directory part in short form), each computed
// once per process.
#pragma once

#include <cstddef>

namespace paths {

constexpr size_t own_path_capacity = 4097;

const char16_t* get_own_path(bool resolved);

// Rewrites path in place with the file's final path as the file system reports it.
void resolve_final_path(char16_t* path, size_t capacity);

// Rewrites path in place with its directory part in short form.
void shorten_directory_part(char16_t* path, size_t capacity);

// For the tests, which run many launcher lifetimes in one process: empties both caches.
void reset_own_path_for_tests();

}  // namespace paths
