#include "launcher/remove_tree.h"

#include <cstddef>
#include <cstdint>

#include "paths/long_path.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

namespace {

using paths::is_dot_or_dot_dot;
using paths::long_path_capacity;

// Every level below the top adds a backslash and at least one unit to the path.
constexpr size_t deepest_level = long_path_capacity / 2;

// A directory being emptied: its search, the handle that holds it meanwhile, the length of
// its path in Walk::path, and its attributes.
struct Level {
  sys::Handle search;
  sys::Handle directory;
  uint32_t length;
  uint32_t attributes;
};

// The walk's state lives on the heap, not the stack: a path of 32,767 units and a level per
// directory would not fit the stack of the console handler's thread, and each of the two
// threads that may remove the tree at once has a walk of its own.
struct Walk {
  char16_t path[long_path_capacity];
  char16_t resolved[long_path_capacity];
  sys::FindData found;
  Level levels[deepest_level];
  size_t depth;
  bool root_removed;
};

size_t length_of(const char16_t* text) { return text::wide_length(text); }

// Appends without ever ending the process: a removal that cannot build a path leaves that
// entry where it is.
bool append(char16_t* buffer, size_t length, const char16_t* text) {
  size_t added = length_of(text);
  if (length + added + 1 > long_path_capacity) return false;
  for (size_t i = 0; i <= added; ++i) buffer[length + i] = text[i];
  return true;
}

// Opens walk.path for removal, and keeps the handle only when the system resolves it to
// walk.path itself. FILE_FLAG_OPEN_REPARSE_POINT opens a link rather than its target on
// Windows, so there a link resolves to its own path and is removed as a link. Under Wine the
// handle of a link is its target's, and deleting through it would delete the target: its
// resolved path differs, and the link is left alone. The same test catches a directory above
// that was swapped for a link after the walk checked it.
sys::Handle open_checked(Walk& walk, uint32_t access, uint32_t share) {
  sys::Handle handle =
      sys::create_file(walk.path, access, share, sys::open_existing,
                       sys::file_flag_backup_semantics | sys::file_flag_open_reparse_point);
  if (handle == sys::invalid_handle) return handle;
  uint32_t length = sys::get_final_path_name_by_handle(handle, walk.resolved, long_path_capacity);
  if (length == 0 || length >= long_path_capacity || !text::wide_equal(walk.resolved, walk.path)) {
    sys::close_handle(handle);
    return sys::invalid_handle;
  }
  return handle;
}

// Marks the handle's file, directory or link for removal when it is closed. A read-only one
// refuses (access denied) until its read-only attribute is cleared, through the same handle.
bool remove_through(sys::Handle handle, uint32_t attributes) {
  if (sys::set_delete_disposition(handle)) return true;
  if ((attributes & sys::file_attribute_readonly) == 0 ||
      sys::get_last_error() != sys::error_access_denied) {
    return false;
  }
  uint32_t cleared = attributes & ~sys::file_attribute_readonly;
  if (!sys::set_file_attributes_by_handle(handle,
                                          cleared != 0 ? cleared : sys::file_attribute_normal)) {
    return false;
  }
  return sys::set_delete_disposition(handle);
}

constexpr uint32_t removal_access =
    sys::delete_access | sys::file_read_attributes | sys::file_write_attributes;
constexpr uint32_t share_all =
    sys::file_share_read | sys::file_share_write | sys::file_share_delete;

// Removes what walk.path names, checked as above.
bool remove_checked(Walk& walk, uint32_t attributes) {
  sys::Handle entry = open_checked(walk, removal_access, share_all);
  if (entry == sys::invalid_handle) return false;
  bool removed = remove_through(entry, attributes);
  sys::close_handle(entry);
  return removed;
}

// Removes what walk.path names, or, for a real directory, starts emptying it: a new level
// whose search has already delivered its first entry into walk.found (returns true then).
bool visit(Walk& walk, uint32_t listed_attributes) {
  const bool listed_as_directory = (listed_attributes & sys::file_attribute_directory) != 0 &&
                                   (listed_attributes & sys::file_attribute_reparse_point) == 0;
  if (!listed_as_directory) {
    bool removed = remove_checked(walk, listed_attributes);
    if (walk.depth == 0) walk.root_removed = removed;
    return false;
  }

  // Held while it is emptied, shared for reading and writing but not for deleting, so that
  // on Windows nobody can rename it or put a link in its place until the walk is done with
  // it. That takes listing access: sharing is checked only between opens that hold data or
  // DELETE access (MS-FSA 2.1.5.1.2.2), and a handle with attribute rights alone holds
  // nothing off. Without DELETE access of its own: the listing's own open of the directory
  // does not share deleting and would fail against it; it asks for listing access and
  // shares reading, which this handle allows. Its entries are opened and removed through
  // handles of their own, which no sharing of the directory's handle touches; the directory
  // itself is opened for removal only after this handle is closed.
  sys::Handle directory = open_checked(walk, sys::file_list_directory | sys::file_read_attributes,
                                       sys::file_share_read | sys::file_share_write);
  if (directory == sys::invalid_handle) return false;
  // What the handle is, not what the listing said a moment ago.
  uint32_t attributes = sys::get_file_attributes_by_handle(directory);
  if (attributes == sys::invalid_file_attributes ||
      (attributes & sys::file_attribute_reparse_point) != 0 ||
      (attributes & sys::file_attribute_directory) == 0 || walk.depth == deepest_level) {
    sys::close_handle(directory);
    bool removed = attributes != sys::invalid_file_attributes && remove_checked(walk, attributes);
    if (walk.depth == 0) walk.root_removed = removed;
    return false;
  }
  uint32_t length = static_cast<uint32_t>(length_of(walk.path));
  sys::Handle search = sys::invalid_handle;
  if (append(walk.path, length, u"\\*")) search = sys::find_first_file(walk.path, &walk.found);
  walk.path[length] = 0;
  if (search == sys::invalid_handle) {
    // Nothing listed (not even "." and ".."): try it as an empty directory.
    sys::close_handle(directory);
    bool removed = remove_checked(walk, attributes);
    if (walk.depth == 0) walk.root_removed = removed;
    return false;
  }
  walk.levels[walk.depth++] = {search, directory, length, attributes};
  return true;
}

// Finds the tree's own entry in its parent, and starts the walk at the parent's resolved
// path, so that every path of the walk is in the form the system resolves handles to (long
// names, the letter case on disk, \\?\UNC\ for a share). False when there is nothing to do.
bool start(Walk& walk, const char16_t* directory, uint32_t* attributes) {
  if (!paths::to_long_form(directory, walk.path)) return false;
  size_t length = length_of(walk.path);
  while (length > 0 && walk.path[length - 1] == u'\\') walk.path[--length] = 0;
  size_t separator = length;
  while (separator > 0 && walk.path[separator - 1] != u'\\') --separator;
  if (separator <= 4 || separator == length) return false;  // no parent, or no name

  sys::Handle search = sys::find_first_file(walk.path, &walk.found);
  if (search == sys::invalid_handle) {
    uint32_t error = sys::get_last_error();
    // Already gone: removed by the other thread, or by an earlier attempt.
    walk.root_removed = error == sys::error_file_not_found || error == sys::error_path_not_found;
    return false;
  }
  sys::find_close(search);
  *attributes = walk.found.attributes;

  // The parent is the temporary directory, which belongs to the user: it is opened as the
  // system finds it, links included.
  walk.path[separator - 1] = 0;
  sys::Handle parent =
      sys::create_file(walk.path, sys::file_read_attributes,
                       sys::file_share_read | sys::file_share_write | sys::file_share_delete,
                       sys::open_existing, sys::file_flag_backup_semantics);
  if (parent == sys::invalid_handle) return false;
  uint32_t resolved = sys::get_final_path_name_by_handle(parent, walk.path, long_path_capacity);
  sys::close_handle(parent);
  if (resolved == 0 || resolved >= long_path_capacity) return false;
  while (resolved > 0 && walk.path[resolved - 1] == u'\\') walk.path[--resolved] = 0;
  return append(walk.path, resolved, u"\\") && append(walk.path, resolved + 1, walk.found.name);
}

void run(Walk& walk, const char16_t* directory) {
  uint32_t attributes = 0;
  if (!start(walk, directory, &attributes)) return;
  bool pending = visit(walk, attributes);  // the new level's first entry is in walk.found
  while (walk.depth > 0) {
    Level& level = walk.levels[walk.depth - 1];
    walk.path[level.length] = 0;
    if (!pending && !sys::find_next_file(level.search, &walk.found)) {
      sys::find_close(level.search);
      sys::close_handle(level.directory);
      uint32_t level_attributes = level.attributes;
      --walk.depth;
      bool removed = remove_checked(walk, level_attributes);
      if (walk.depth == 0) walk.root_removed = removed;
      continue;
    }
    pending = false;
    if (is_dot_or_dot_dot(walk.found.name)) continue;
    if (!append(walk.path, level.length, u"\\") ||
        !append(walk.path, level.length + 1, walk.found.name)) {
      continue;
    }
    pending = visit(walk, walk.found.attributes);
  }
}

}  // namespace

bool remove_tree(const char16_t* directory) {
  Walk* walk = static_cast<Walk*>(sys::crt_malloc(sizeof(Walk)));
  if (walk == nullptr) return false;
  walk->depth = 0;
  walk->root_removed = false;
  run(*walk, directory);
  bool gone = walk->root_removed;
  sys::crt_free(walk);
  return gone;
}

}  // namespace launcher
