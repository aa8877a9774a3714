// The launcher's main flow in both roles: decides the role, unpacks (parent) or hands over to
// the program DLL (child), and yields the process exit code.
#pragma once

#include <cstdint>

#include "payload/extraction.h"

namespace launcher {

payload::Role detect_role();
int32_t run_program_dll();
int32_t launcher_main();

// For the tests, which run many launcher starts in one process: back to the state at start.
void reset_main_flow_for_tests();

}  // namespace launcher
