// The extraction's directory creation, for its own tests: the upward walk that makes the
// directories above the unpack directory, and the cached creation it is made of.
#pragma once

#include "payload/extraction.h"

namespace payload {

// Makes every missing directory above the file at path, walking up until one exists.
bool create_containing_directories(Extraction& extraction, const char16_t* path);

// Creates directory unless the cache knows it; true when it exists afterwards. The first call
// puts the home directory in first, so that a walk up from below it stops there.
bool create_directory_cached(Extraction& extraction, const char16_t* directory);

}  // namespace payload
