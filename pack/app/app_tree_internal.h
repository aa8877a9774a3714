// A hook into the walk of an application directory, for its tests: they swap files between
// the walk and the packing.
#pragma once

#include <functional>

namespace pack {

// Runs once the walk is done, before any file is read for packing.
void set_after_walk_hook(std::function<void()> hook);

}  // namespace pack
