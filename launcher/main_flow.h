// The launcher's main flow in both roles: decides the role, unpacks (parent) or hands over to
// the program DLL (child), and yields the process exit code.
#pragma once

#include <cstdint>

#include "launcher/own_path.h"

namespace launcher {

// launcher/process_state.h; declared only, so that the entry point sees none of the modules.
struct ProcessState;
struct RoleDetection;

// The parent unpacks the payload, starts the child and removes the directory again; the
// child, the same executable started by the parent, loads the program DLL from there.
enum class Role { parent, child };

Role detect_role(RoleDetection& detection, OwnPath& own);
int32_t run_program_dll(ProcessState& state);
int32_t launcher_main();

}  // namespace launcher
