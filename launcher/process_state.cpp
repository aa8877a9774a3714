#include "launcher/process_state.h"

#include <memory>

namespace launcher {

namespace {

// Zero-filled at load time, with no code run to construct it: no constructor runs before
// wWinMain, and the buffers stay in .bss.
constinit ProcessState state;

}  // namespace

ProcessState& process_state() { return state; }

void reset_process_state() {
  payload::payload_close(state.reader);
  payload::release_extraction(state.extraction);
  std::destroy_at(&state);
  std::construct_at(&state);
}

}  // namespace launcher
