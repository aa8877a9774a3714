// The run's unpack directory: the configured spec expanded, made absolute, then fixed for the
// life of the process. Both roles expand the same spec with the same inherited values, so the
// child finds the directory its parent made.
#pragma once

#include <atomic>
#include <cstddef>

#include "format/spec_slot.h"
#include "launcher/own_path.h"
#include "launcher/run_values.h"

namespace launcher {

constexpr size_t unpack_directory_capacity = 4096;

// Written by the main thread alone, and only before in_use is set; from then on read by the
// console control handler's cleanup and the sweep's thread too, so it is fixed for good.
// in_use is set right before the first entry is read, and the cleanup removes the directory
// only once it is set.
struct UnpackDirectory {
  char16_t path[unpack_directory_capacity] = {};
  std::atomic<bool> in_use{false};
  // The spec it was expanded from, for a message that must say what chose it.
  char16_t spec[payload::spec_slot_capacity] = {};
};

// Expands the configured spec into the unpack directory and makes it absolute, the per-run
// values from fresh; ends the process with the spec in its message when the expansion fails.
void expand_unpack_directory(UnpackDirectory& directory, OwnPath& own, FreshRunValues& fresh);

// Replaces the unpack directory by its absolute form; aborts on failure.
void normalize_unpack_directory(UnpackDirectory& directory);

void mark_unpack_directory_in_use(UnpackDirectory& directory);
bool unpack_directory_in_use(const UnpackDirectory& directory);

}  // namespace launcher
