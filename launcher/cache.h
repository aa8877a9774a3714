// The cache between runs, for an executable packed with --cache: every start of one version
// of the payload runs from one directory, <base>\onefile\<name>\<key>, that the first start
// unpacked, instead of a fresh directory of its own.
//
// A version is unpacked with the ordinary extraction (new owner-only directories, new files,
// no link followed) into a staging directory beside it, <key>.staging-<random>, and made
// visible by one rename once every file is written and closed: a directory of the version's
// name is never partial. Before a start uses it, it passes cached_version_is_complete
// (launcher/cache_check.h); one that fails is never repaired in place (another instance may
// run from it): it is set aside and replaced by a fresh copy once no run holds it.
//
// Two named kernel objects per version, named from the version directory's path, in the
// Global\ namespace that every session of the user shares:
// - a mutex that the start holds while it checks, unpacks and replaces the version, so that
//   simultaneous first starts wait for one extraction; a holder that is killed abandons it,
//   and the next waiter takes over (the killed holder's staging directory is removed later);
// - an event that every process running from the version holds for its lifetime (the run
//   token's idea, per version): a version whose event does not exist is used by no run, and
//   a later start of another version of the same name removes it.
// Another user can neither open these objects nor remove them; one who makes an object of
// the same name first makes the cache unusable for us, which falls back, as below.
//
// Whenever the cache cannot be used safely (an elevated token, whose process must not load
// files that the user's unelevated processes may change; a base that is a link or someone
// else's; a directory that cannot be made; a rename that is refused, as antivirus does; a
// copy that fails its check twice; a version that another start holds for longer than a
// minute), the start falls back to a fresh per-run directory, as without the cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/cache_index.h"
#include "format/cache_record.h"
#include "launcher/cache_check.h"
#include "launcher/own_path.h"
#include "launcher/unpack_directory.h"
#include "payload/extraction.h"
#include "payload/reader.h"
#include "platform/system.h"

namespace launcher {

// "Global\vorlex-onefile-version-" and 16 hex digits, terminator included.
constexpr size_t cache_object_name_capacity = 56;
constexpr size_t cache_path_capacity = 4096;

// The main thread's alone: set up before the child starts, then read by the removal of
// unused versions, which runs while the child does.
struct Cache {
  payload::CacheRecord record = {};
  payload::CacheIndex index;
  bool configured = false;  // the executable was packed with --cache and the index is sound
  bool in_use = false;      // this run runs from the version directory
  char16_t name_directory[cache_path_capacity] = {};     // <base>\onefile\<name>
  char16_t version_directory[cache_path_capacity] = {};  // <name directory>\<key>
  char16_t staging[cache_path_capacity] = {};
  char16_t aside[cache_path_capacity] = {};
  char16_t lock_name[cache_object_name_capacity] = {};
  char16_t liveness_name[cache_object_name_capacity] = {};
  sys::Handle lock = nullptr;
  CacheCheck check;
};

// The names of a version's mutex and liveness event, from its directory's path
// (cache_object_name_capacity units each).
void cache_object_names(const char16_t* version_directory, char16_t* lock_name,
                        char16_t* liveness_name);

// Reads the image's cache record: whether this executable runs from the cache at all, and
// from nowhere else when the token is elevated. Both roles, before anything else of the cache.
void read_cache_configuration(Cache& cache);

// What the parent's use of the cache needs of the run: the payload and its extraction (for
// a first start), the executable's path (for {PROGRAM_DIR}) and the unpack directory, which
// becomes the version directory when the cache is used.
struct CacheStart {
  payload::Reader& reader;
  payload::Extraction& extraction;
  OwnPath& own_path;
  UnpackDirectory& unpack_directory;
};

// Parent role: makes a complete, checked version directory the run's unpack directory,
// unpacking it first when needed, and holds the version for the life of the process. False,
// with everything as before (the payload closed, the extraction empty), when the start must
// fall back to a per-run directory.
bool run_from_cache(Cache& cache, CacheStart start);

// Child role, when its parent made no run token: the parent runs from the cache, and so does
// the child; its unpack directory becomes the version directory, which it holds for its own
// life. False when the executable has no usable cache.
bool join_cached_version(Cache& cache, OwnPath& own, UnpackDirectory& unpack_directory);

// Parent role, once the child runs: removes the other versions of this name that no run
// holds, and staging and set-aside directories that no extraction is working on. Silent and
// bounded.
void remove_unused_cache_versions(Cache& cache);

}  // namespace launcher
