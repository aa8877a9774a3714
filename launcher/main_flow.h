// The launcher's main flow in both roles: decides the role, unpacks (parent) or hands over to
// the program DLL (child), and yields the process exit code.
#pragma once

#include <cstdint>

namespace launcher {

// The parent unpacks the payload, starts the child and removes the directory again; the
// child, the same executable started by the parent, loads the program DLL from there.
enum class Role { parent, child };

Role detect_role();
int32_t run_program_dll();
int32_t launcher_main();

}  // namespace launcher
