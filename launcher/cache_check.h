// The check a cached version passes before any start runs from it: the version directory is
// a real directory (no link or junction), the user's own, that nobody else may change, and
// it holds exactly what the executable's index lists (format/cache_index.h): every file and
// directory by name, kind and size, no link among them, and nothing else. With `verify`,
// every file's content hash too.
//
// What it guards against: a copy cut short by a killed extraction or a full disk, files that
// a cleaner or the user deleted, changed or added, a version directory that someone else
// made or swapped for a link. What it cannot: a process of the same user that changes a file
// between this check and the load, as it could change the executable itself.
#pragma once

#include <cstdint>

#include "format/cache_index.h"
#include "format/content_hash.h"
#include "paths/long_path.h"
#include "payload/owner_only_descriptor.h"
#include "platform/system.h"

namespace launcher {

constexpr uint32_t cache_check_read_size = 65536;

// The check's room: a path of the walk in \\?\ form, a descriptor, a read buffer; and the
// user's SID, read once per start before any directory of the cache is looked at.
struct CacheCheck {
  uint8_t sid[payload::sid_capacity] = {};
  uint32_t sid_length = 0;  // 0 until read: then no directory counts as the user's
  char16_t path[paths::long_path_capacity] = {};
  uint8_t security[payload::reported_descriptor_capacity] = {};
  uint8_t read_buffer[cache_check_read_size] = {};
  payload::ContentHash hash = {};
};

// Whether the directory at `path` (in \\?\ form) is a real directory, not a link, whose
// descriptor says that nobody but the user (and the system) may change it. With
// `owner_only` false, only that the user or the system owns it (a base such as the local
// application data folder, which administrators may reach by inheritance).
bool is_private_directory(CacheCheck& check, const char16_t* path, bool owner_only);

bool cached_version_is_complete(CacheCheck& check, const char16_t* version_directory,
                                const payload::CacheIndex& index, bool verify);

}  // namespace launcher
