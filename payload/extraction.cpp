// The archive stream, entry by entry, written below the unpack directory. Directories are
// created on demand, from the top down, through a cache of directories known to exist, so
// that every file of a directory after the first costs no system call for it.
#include "payload/extraction.h"

#include <cstdint>

#include "diagnostics/fatal.h"
#include "format/payload.h"
#include "paths/spec_expansion.h"
#include "paths/spec_origin.h"
#include "payload/extraction_internal.h"
#include "payload/owner_only_descriptor.h"
#include "payload/reader.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace payload {

namespace {

// The state of one extract_archive call, passed along its helpers.
struct Run {
  Reader& reader;
  Extraction& extraction;
  const char16_t* unpack_directory;
  size_t unpack_directory_length;
  // O:<user>, set with the unpack directory's own descriptor: what every file and directory
  // below it is created with.
  uint8_t owner[owner_descriptor_capacity];
  uint32_t owner_length;
  // Why the unpack directory could not be made, when it could not: the first file's open
  // then fails for want of it, and this code, not the open's, says why.
  uint32_t unpack_directory_error;
};

// The reason line of a failure to make or write a file below the unpack directory: the
// system's words for the code, then what chose the directory.
void describe_unpack_failure(const Run& run, diagnostics::Reason& reason, uint32_t code) {
  if (code != 0) diagnostics::reason_append_system_text(reason, code);
  paths::describe_spec_origin(reason, run.extraction.unpack_directory_spec);
}

[[noreturn]] void fail_to_open(const Run& run, const char16_t* entry_path, uint32_t code) {
  diagnostics::Reason reason;
  describe_unpack_failure(run, reason,
                          run.unpack_directory_error != 0 ? run.unpack_directory_error : code);
  diagnostics::fatal_open_failed(entry_path, &reason);
}

[[noreturn]] void fail_to_write(const Run& run, uint32_t code) {
  diagnostics::Reason reason;
  describe_unpack_failure(run, reason, 0);
  diagnostics::fatal_system_error(diagnostics::msg_unpack_failed, code, &reason);
}

// Reads the next entry name into entry_name, empty at the end marker. False when the payload
// is damaged: the name cannot be read, or it breaks the rule (format/archive_reader.h) and
// is refused like any other undecodable payload, before anything is made for it.
bool read_entry_name(Reader& reader, char16_t* entry_name) {
  if (archive_read_name(reader, entry_name) != ArchiveStatus::ok) return false;
  return entry_name[0] == 0 || entry_name_stays_below(entry_name);
}

// A copy that cannot be allocated is simply not cached: the directory exists all the same,
// and a later file in it costs one more CreateDirectoryW.
void remember_directory(DirectoryCache& cache, const char16_t* directory) {
  if (cache.count == directory_cache_capacity) return;
  char16_t* copy = text::duplicate_wide(directory);
  if (copy == nullptr) return;
  cache.lengths[cache.count] = text::wide_length(copy);
  cache.paths[cache.count++] = copy;
}

bool is_cached(const DirectoryCache& cache, const char16_t* directory) {
  const size_t length = text::wide_length(directory);
  for (size_t i = 0; i < cache.count; ++i) {
    if (cache.lengths[i] == length && text::wide_equal(cache.paths[i], directory)) {
      return true;
    }
  }
  return false;
}

bool is_bare_drive(const char16_t* directory) {
  return directory[0] != 0 && directory[1] == u':' && directory[2] == 0;
}

// The position of the last backslash from the second code unit on, or 0 when there is none.
size_t last_separator(const char16_t* path) {
  for (size_t i = text::wide_length(path); i > 1; --i) {
    if (path[i - 1] == u'\\') return i - 1;
  }
  return 0;
}

// False when the content cannot be read: the payload is damaged.
bool write_entry_content(Run& run, sys::Handle file, uint64_t remaining) {
  uint8_t* copy_buffer = run.extraction.copy_buffer;
  while (remaining > 0) {
    uint32_t chunk = remaining > copy_buffer_size ? static_cast<uint32_t>(copy_buffer_size)
                                                  : static_cast<uint32_t>(remaining);
    size_t moved = 0;
    if (archive_read_content(run.reader, copy_buffer, chunk, moved) != ArchiveStatus::ok) {
      return false;
    }
    uint32_t written = 0;
    if (!sys::write_file(file, copy_buffer, chunk, &written)) {
      fail_to_write(run, sys::get_last_error());
    }
    // Fewer bytes than asked for, reported as success, is a file cut short all the same. A
    // file on disk that takes less than it was given has run out of room; the call itself
    // succeeded, so GetLastError holds nothing of it.
    if (written != chunk) fail_to_write(run, sys::error_disk_full);
    remaining -= chunk;
  }
  return true;
}

// The unpack directory is made new by this run, owned by the user and open to nobody else
// (payload/owner_only_descriptor.h); what is created below it inherits that DACL, and gets
// the user as its owner explicitly: left to the system, its owner would be the token's
// default owner, the Administrators group when an administrator runs elevated, and the
// child would rightly refuse to load it. A directory of that name that exists already,
// whoever made it and whatever it holds or points to, is never written into. The
// directories above it (the temp directory) may exist, and missing ones are made as before.
void create_unpack_directory(Run& run) {
  const char16_t* directory = run.unpack_directory;
  create_containing_directories(run.extraction, directory);
  uint8_t sid[sid_capacity];
  uint32_t sid_length = 0;
  if (!sys::get_current_user_sid(sid, sizeof sid, &sid_length)) {
    diagnostics::fatal_system_error(diagnostics::msg_user_unknown, sys::get_last_error());
  }
  uint8_t descriptor[owner_only_descriptor_capacity];
  size_t length = build_owner_only_descriptor(sid, sid_length, descriptor, sizeof descriptor);
  size_t owner_length = build_owner_descriptor(sid, sid_length, run.owner, sizeof run.owner);
  // The token never holds a malformed SID.
  if (length == 0 || owner_length == 0) diagnostics::abort_process();
  run.owner_length = static_cast<uint32_t>(owner_length);
  if (sys::create_directory_with_descriptor(directory, descriptor, static_cast<uint32_t>(length))) {
    remember_directory(run.extraction.directories, directory);
    return;
  }
  uint32_t error = sys::get_last_error();
  if (error == sys::error_already_exists) {
    diagnostics::Reason reason;
    describe_unpack_failure(run, reason, 0);
    diagnostics::fatal_unpack_directory_exists(directory, &reason);
  }
  // Any other failure (the temp directory is a file, or cannot be written) shows up as the
  // first file's open failure, as it always did, with this failure's code as its reason.
  run.unpack_directory_error = error != 0 ? error : sys::error_access_denied;
}

// A directory below the unpack directory: made now, or else made earlier in this run. While
// the cache has room it holds every directory this run made, so one that exists and is not
// cached was made by someone else: a planted directory or link, refused. Once the cache is
// full, a directory made earlier may be missing from it; an existing one then counts only
// when it is a plain directory (no link), below an unpack directory that nobody else may
// write to.
bool create_new_directory(const Run& run, const char16_t* directory) {
  DirectoryCache& cache = run.extraction.directories;
  if (is_cached(cache, directory)) return true;
  if (sys::create_directory_with_descriptor(directory, run.owner, run.owner_length)) {
    remember_directory(cache, directory);
    return true;
  }
  if (sys::get_last_error() != sys::error_already_exists) return false;
  if (cache.count < directory_cache_capacity) return false;
  uint32_t attributes = sys::get_file_attributes(directory);
  return attributes != sys::invalid_file_attributes &&
         (attributes & sys::file_attribute_directory) != 0 &&
         (attributes & sys::file_attribute_reparse_point) == 0;
}

// Makes the directories between the unpack directory and an entry's file, strictly from the
// top down, so that no directory is ever created inside one that this run did not make: the
// deepest one already made is found in the cache, the rest are made new one by one.
bool create_entry_directories(Run& run, const char16_t* entry) {
  DirectoryCache& cache = run.extraction.directories;
  char16_t* walk_path = run.extraction.walk_path;
  const size_t top = run.unpack_directory_length;
  text::copy_bounded(walk_path, entry, entry_path_capacity);
  size_t end = last_separator(walk_path);
  if (end <= top) return true;  // a file right in the unpack directory
  walk_path[end] = 0;
  // Up to the deepest directory made already (the unpack directory at the latest).
  size_t made = end;
  while (made > top && !is_cached(cache, walk_path)) {
    walk_path[made] = 0;
    made = last_separator(walk_path);
    walk_path[made] = 0;
  }
  if (made == top && !is_cached(cache, walk_path))
    return false;  // the unpack directory is not ours
  // Then down again, one component at a time.
  text::copy_bounded(walk_path, entry, entry_path_capacity);
  walk_path[end] = 0;
  for (size_t at = made + 1; at <= end; ++at) {
    if (walk_path[at] != u'\\' && walk_path[at] != 0) continue;
    char16_t kept = walk_path[at];
    walk_path[at] = 0;
    bool ok = create_new_directory(run, walk_path);
    walk_path[at] = kept;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool extract_archive(Reader& reader, Extraction& extraction, const char16_t* unpack_directory,
                     Entries entries) {
  Run run = {reader, extraction, unpack_directory, text::wide_length(unpack_directory), {}, 0, 0};
  char16_t* entry_path = extraction.entry_path;
  char16_t* program_dll_path = extraction.program_dll_path;
  bool first_file = true;
  for (;;) {
    if (!read_entry_name(reader, extraction.entry_name)) return false;
    if (extraction.entry_name[0] == 0) {
      // The end marker lies inside the frame's last block; zstd compares the content
      // checksum only at the frame's end, after it. Until the frame has been decoded that
      // far, every file written may hold a changed byte.
      if (entries == Entries::all && !payload_read_to_end(reader)) return false;
      // Only an archive without any entry ends here with no program DLL; the packer never
      // writes one, and neither role can go on: no child to start, nothing to load.
      if (program_dll_path[0] == 0) {
        diagnostics::fatal_error_line(diagnostics::msg_no_program_dll);
      }
      return true;
    }
    text::copy_bounded(entry_path, unpack_directory, entry_path_capacity);
    text::append_unit(entry_path, u'\\', entry_path_capacity);
    text::append_text(entry_path, extraction.entry_name, entry_path_capacity);
    if (program_dll_path[0] == 0) {
      text::copy_bounded(program_dll_path, entry_path, entry_path_capacity);
      // The child needs the name alone, and checks nothing of the frame: its parent decoded
      // all of it, checksum included, and wrote the files before it started the child.
      if (entries == Entries::first_name_only) return true;
    }
    uint64_t size = 0;
    if (archive_read_size(reader, size) != ArchiveStatus::ok) return false;
    if (first_file) {
      create_unpack_directory(run);
      first_file = false;
    }
    // A directory that cannot be made, or that exists without this run having made it,
    // shows up as the file's open failure.
    if (!create_entry_directories(run, entry_path)) {
      fail_to_open(run, entry_path, sys::get_last_error());
    }
    // A new file that nobody else may open while it is written: whatever exists at its
    // name already (a planted file or link) makes the open fail rather than be written
    // through or replaced. Owned by the user, whatever the token's default owner.
    sys::Handle file = sys::create_file_with_descriptor(
        entry_path, sys::generic_write, 0, sys::create_new, 0, run.owner, run.owner_length);
    if (file == sys::invalid_handle) fail_to_open(run, entry_path, sys::get_last_error());
    bool written = write_entry_content(run, file, size);
    // Closed on damage too, so that the caller can remove the file.
    sys::close_handle(file);
    if (!written) return false;
  }
}

// Written as a loop over one working copy rather than a recursion with a copy per level:
// a name of 1023 units can be 500 levels deep, and 500 copies of 8 KiB would overrun the
// main thread's stack. The calls come in the recursion's order: upward, each parent until
// one exists or no separator is left; then downward again, every level below the top once
// more, the deepest last, whose result is the answer.
bool create_containing_directories(Extraction& extraction, const char16_t* path) {
  char16_t* walk_path = extraction.walk_path;
  text::copy_bounded(walk_path, path, entry_path_capacity);
  size_t levels = 0;  // directories cut off so far, the containing directory first
  bool exists = false;
  for (;;) {
    size_t separator = last_separator(walk_path);
    if (separator == 0) break;
    walk_path[separator] = 0;
    ++levels;
    if (create_directory_cached(extraction, walk_path)) {
      exists = true;
      break;
    }
  }
  if (levels == 0) return true;  // a bare file name: nothing to create
  if (levels == 1 && exists) return true;
  // The top level that succeeded is not asked again; one that failed with no parent left is.
  if (exists) {
    walk_path[text::wide_length(walk_path)] = u'\\';
    --levels;
  }
  bool created = create_directory_cached(extraction, walk_path);
  while (--levels > 0) {
    walk_path[text::wide_length(walk_path)] = u'\\';
    created = create_directory_cached(extraction, walk_path);
  }
  return created;
}

bool create_directory_cached(Extraction& extraction, const char16_t* directory) {
  DirectoryCache& cache = extraction.directories;
  // The home directory goes in first, on the first call, so that a walk up from an
  // unpack directory below it stops there.
  if (cache.count == 0) {
    if (!paths::home_directory(extraction.home_directory, entry_path_capacity)) {
      diagnostics::fatal_spec_expansion(paths::home_spec);
    }
    remember_directory(cache, extraction.home_directory);
  }
  if (is_cached(cache, directory)) return true;
  if (is_bare_drive(directory)) return true;
  if (!sys::create_directory(directory) && sys::get_last_error() != sys::error_already_exists) {
    return false;
  }
  remember_directory(cache, directory);
  return true;
}

void release_extraction(Extraction& extraction) {
  DirectoryCache& cache = extraction.directories;
  for (size_t i = 0; i < cache.count; ++i) sys::crt_free(cache.paths[i]);
  cache.count = 0;
}

}  // namespace payload
