// Writing the archive's entries as files below the unpack directory, creating directories
// on the way through a cache of directories known to exist.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/payload.h"
#include "payload/reader.h"

namespace payload {

constexpr size_t directory_cache_capacity = 1024;
constexpr size_t copy_buffer_size = 32768;

// The directories known to exist, as heap copies in insertion order; the first is the home
// directory. Freed once the extraction is over (release_extraction). All of them but that
// first one begin with the unpack directory, so comparing lengths first spares walking that
// shared prefix.
struct DirectoryCache {
  char16_t* paths[directory_cache_capacity] = {};
  size_t lengths[directory_cache_capacity] = {};
  size_t count = 0;
};

// One extraction's state: what it found, what it made, and its working buffers.
struct Extraction {
  // The first entry's full path, the program DLL's; empty until the first name is read.
  char16_t program_dll_path[entry_path_capacity] = {};
  DirectoryCache directories;
  char16_t entry_name[entry_name_capacity] = {};
  char16_t entry_path[entry_path_capacity] = {};
  // The directory walks; they never run twice at once.
  char16_t walk_path[entry_path_capacity] = {};
  char16_t home_directory[entry_path_capacity] = {};
  uint8_t copy_buffer[copy_buffer_size] = {};
  // The spec the unpack directory was made from, named on the reason line when it cannot be
  // made or written (paths/spec_origin.h); null: not named.
  const char16_t* unpack_directory_spec = nullptr;
};

// Which entries an extraction writes: every one until the end marker (the parent), or none,
// returning as soon as the program DLL's path is known and reading nothing more (the child).
enum class Entries { all, first_name_only };

// Extracts the archive that reader delivers below unpack_directory. False when the payload
// turns out to be damaged: a field that cannot be read, a name outside the rule, or, when
// every entry is read, a frame whose checksum or end does not match the archive. The file
// being written is closed then, and what was written stays for the caller to remove. An
// archive without entries ends the process with an error, whichever entries were asked for.
[[nodiscard]] bool extract_archive(Reader& reader, Extraction& extraction,
                                   const char16_t* unpack_directory, Entries entries);

// Frees the directory cache's copies: the parent's once its extraction is over, and a host
// process's that runs many extractions.
void release_extraction(Extraction& extraction);

}  // namespace payload
