// A fresh launcher process inside one test binary: the fake system and the launcher's
// process-wide state back to how a start finds them. Unit tests and fuzz targets run many
// launcher lifetimes in one host process.
#pragma once

#include "launcher/process_state.h"
#include "tests/fake/fake_system.h"

namespace fake {

inline void start_fresh_process() {
  reset();
  launcher::reset_process_state();
}

}  // namespace fake
