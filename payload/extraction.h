// Writing the archive's entries as files below the unpack directory, creating directories
// on the way through a cache of directories known to exist.
#pragma once

#include <cstddef>

namespace payload {

enum class Role { parent, child };

constexpr size_t directory_cache_capacity = 1024;
constexpr size_t copy_buffer_size = 32768;

// Parent: every entry until the end marker. Child: returns as soon as the program DLL path
// is set, reading nothing more. An archive without entries ends either role with an error.
void extract_archive(Role role);

bool create_containing_directories(const char16_t* path);
bool create_directory_cached(const char16_t* directory);

// The first entry's full path; empty until extract_archive has read the first name.
const char16_t* program_dll_path();

// Set once, before the first entry is read; cleanup deletes the unpack directory only then.
bool unpack_directory_in_use();

// For the tests: buffers, flag and cache back to their state at process start.
void reset_extraction_for_tests();

}  // namespace payload
