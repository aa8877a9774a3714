// The oracle of the two payload targets: runs the reader and the archive walk on a blob in a
// fresh launcher process, reads the same blob independently (libzstd and a walk of its own
// over the archive stream), and ends the run with a finding when the launcher's ending,
// the files it wrote or the directories it made do not follow from what the blob holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "payload/extraction.h"

namespace fuzz {

struct ExtractionSetting {
  std::u16string unpack_directory;
  payload::Entries entries;
};

// Two bits of a setting byte: bit 0 a short unpack directory or one so long that names of
// 600 units no longer fit the entry path; bit 1 every entry (the parent) or the first name
// only (the child).
ExtractionSetting extraction_setting(uint8_t byte);

void check_extraction(const uint8_t* blob, size_t size, const ExtractionSetting& setting);

}  // namespace fuzz
