// Reading a packed executable back on the host: where its blob is, what entries it holds,
// and extracting them. The executable may be hostile, so extraction takes only plain
// relative names and never writes outside the directory it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "pack/byte_io.h"

namespace pack {

struct BlobLocation {
  uint64_t offset;
  uint64_t length;
};

// The blob through the locator record; a PackError unless the file is a packed launcher.
BlobLocation locate_blob(const RandomAccessInput& executable);

// Every entry's name (UTF-8, '\' separated as stored) and size, in archive order, with
// what its signature says for a PE file ("signed by SUBJECT", "unsigned"; pe_signature.h).
using EntryListener = std::function<void(const std::string& name, uint64_t size,
                                         const std::optional<std::string>& signature)>;
void list_entries(const RandomAccessInput& executable, const EntryListener& on_entry);

// The host path ('/' separated) for an archive name, or nothing when the launcher would
// refuse the name (entry_name_stays_below: a slash, a colon, an empty component or one of
// dots and blanks alone) or it is not valid UTF-16.
std::optional<std::string> safe_host_path(std::u16string_view name);

// Writes every entry below `directory`, which must not exist or be empty, and returns the
// number of files written; nothing is written before every name and the space are checked,
// and a failure removes what was written (pack/archive/extraction.cpp).
uint64_t extract_entries(const RandomAccessInput& executable, const std::string& directory);

}  // namespace pack
