// A fresh launcher process inside one test binary: the fake system and every module's
// process-wide state back to how a start finds them. Unit tests and fuzz targets run many
// launcher lifetimes in one host process.
#pragma once

#include "launcher/child_command_line.h"
#include "launcher/main_flow.h"
#include "launcher/run_token.h"
#include "launcher/sweep.h"
#include "launcher/supervision.h"
#include "launcher/unpack_check.h"
#include "paths/own_path.h"
#include "paths/spec_expansion.h"
#include "payload/extraction.h"
#include "payload/reader.h"
#include "tests/fake/fake_system.h"

namespace fake {

inline void start_fresh_process() {
  reset();
  paths::reset_unpack_directory_for_tests();
  paths::reset_own_path_for_tests();
  payload::reset_reader_for_tests();
  payload::reset_extraction_for_tests();
  launcher::reset_child_command_line_for_tests();
  launcher::reset_supervision_for_tests();
  launcher::reset_run_token_for_tests();
  launcher::reset_sweep_for_tests();
  launcher::reset_main_flow_for_tests();
  launcher::reset_unpack_check_for_tests();
}

}  // namespace fake
