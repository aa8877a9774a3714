// The values of a run's per-run tokens for the spec expansion. The parent draws them and
// publishes them in its environment; its child, and every later expansion in either, takes
// them from there, so that both roles expand the configured spec to one directory.
#pragma once

#include <cstdint>

#include "paths/spec_expansion.h"

namespace launcher {

// Which values the next expansion draws afresh instead of taking the environment's: set
// for a new run, cleared as each value is drawn and published. Main thread only.
struct FreshRunValues {
  bool random = false;
  bool time_us = false;
  bool time = false;
};

// Parent role, before the expansion: a new run. Its values are drawn when the expansion
// first asks for them, whatever the environment holds; the variables of an earlier run (a
// program that starts its executable again passes its own on) are removed, so that the child
// inherits exactly this run's, and {PID} becomes our own id, for us and the child.
void begin_fresh_run_values(FreshRunValues& fresh);

// Where the expansion asks for a per-run value (paths::RunValueSource), with fresh as the
// context (a FreshRunValues): a value the environment holds in the form this launcher writes,
// else a fresh one, published there. {PID} is the id the parent published, never drawn here;
// a malformed one ends the process.
bool run_value_of(void* fresh, spec_language::Token token,
                  char16_t (&value)[paths::run_value_capacity]);

}  // namespace launcher
