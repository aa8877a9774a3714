#include "launcher/cache_check.h"

#include <cstddef>

#include "paths/long_path.h"
#include "payload/owner_only_descriptor.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

namespace {

using paths::long_path_capacity;
using payload::CacheEntryKind;
using payload::CacheIndexEntry;

// The walk's state: the path buffer holds the version directory, a backslash and the
// relative name of the entry at hand, which starts at `relative`.
struct Walk {
  CacheCheck& check;
  const payload::CacheIndex& index;
  bool verify;
  size_t relative;
  size_t found = 0;  // entries found that the index lists
};

bool same_content(CacheCheck& check, const char16_t* path, const CacheIndexEntry& entry) {
  sys::Handle file = sys::create_file(path, sys::generic_read, sys::file_share_read,
                                      sys::open_existing, sys::file_flag_open_reparse_point);
  if (file == sys::invalid_handle) return false;
  payload::content_hash_begin(check.hash);
  uint64_t total = 0;
  for (;;) {
    uint32_t read = 0;
    if (!sys::read_file(file, check.read_buffer, cache_check_read_size, &read)) {
      sys::close_handle(file);
      return false;
    }
    if (read == 0) break;
    payload::content_hash_add(check.hash, check.read_buffer, read);
    total += read;
  }
  sys::close_handle(file);
  return total == entry.size && payload::content_hash_end(check.hash) == entry.hash;
}

// Lists the directory that the path buffer names (its text ends at `end`) and matches every
// entry against the index; recurses into the directories the index lists, so that its depth
// is the index's, whatever was added.
bool walk_directory(Walk& walk, size_t end) {
  char16_t* path = walk.check.path;
  path[end] = 0;
  text::append_text(path, u"\\*", long_path_capacity);
  sys::FindData found;
  sys::Handle search = sys::find_first_file(path, &found);
  if (search == sys::invalid_handle) return false;
  bool complete = true;
  do {
    if (paths::is_dot_or_dot_dot(found.name)) continue;
    path[end] = 0;
    text::append_unit(path, u'\\', long_path_capacity);
    text::append_text(path, found.name, long_path_capacity);
    const char16_t* relative = path + walk.relative;
    CacheIndexEntry entry;
    if ((found.attributes & sys::file_attribute_reparse_point) != 0 ||
        !payload::find_cache_entry(walk.index, relative, text::wide_length(relative), entry)) {
      complete = false;
      break;
    }
    const bool is_directory = (found.attributes & sys::file_attribute_directory) != 0;
    if (is_directory != (entry.kind == CacheEntryKind::directory)) {
      complete = false;
      break;
    }
    ++walk.found;
    if (is_directory) {
      if (!walk_directory(walk, text::wide_length(path))) {
        complete = false;
        break;
      }
    } else if (found.size != entry.size ||
               (walk.verify && !same_content(walk.check, path, entry))) {
      complete = false;
      break;
    }
  } while (sys::find_next_file(search, &found));
  sys::find_close(search);
  return complete;
}

}  // namespace

bool is_private_directory(CacheCheck& check, const char16_t* path, bool owner_only) {
  // No link as the listing of its parent shows it (Wine shows a directory link only there),
  // none as its handle shows it (Windows).
  sys::FindData found;
  sys::Handle search = sys::find_first_file(path, &found);
  if (search == sys::invalid_handle) return false;
  sys::find_close(search);
  if ((found.attributes & sys::file_attribute_reparse_point) != 0 ||
      (found.attributes & sys::file_attribute_directory) == 0) {
    return false;
  }
  sys::Handle directory = sys::create_file(
      path, sys::read_control | sys::file_read_attributes,
      sys::file_share_read | sys::file_share_write | sys::file_share_delete, sys::open_existing,
      sys::file_flag_backup_semantics | sys::file_flag_open_reparse_point);
  if (directory == sys::invalid_handle) return false;
  const uint32_t attributes = sys::get_file_attributes_by_handle(directory);
  const uint32_t length =
      sys::get_file_security(directory, check.security, payload::reported_descriptor_capacity);
  sys::close_handle(directory);
  if (attributes == sys::invalid_file_attributes ||
      (attributes & sys::file_attribute_directory) == 0 ||
      (attributes & sys::file_attribute_reparse_point) != 0 || length == 0 ||
      length > payload::reported_descriptor_capacity) {
    return false;
  }
  if (check.sid_length == 0) return false;
  return owner_only ? payload::keeps_others_out(check.security, length, check.sid, check.sid_length)
                    : payload::owned_by(check.security, length, check.sid, check.sid_length);
}

bool cached_version_is_complete(CacheCheck& check, const char16_t* version_directory,
                                const payload::CacheIndex& index, bool verify) {
  if (!paths::to_long_form(version_directory, check.path)) return false;
  if (!is_private_directory(check, check.path, true)) return false;
  const size_t end = text::wide_length(check.path);
  Walk walk{check, index, verify, end + 1};
  return walk_directory(walk, end) && walk.found == index.entry_count;
}

}  // namespace launcher
