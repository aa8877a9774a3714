#include "launcher/process_state.h"

#include <memory>

namespace launcher {

namespace {

// Zero-filled at load time, with no code run to construct it: no constructor runs before
// wWinMain, and the buffers stay in .bss.
constinit ProcessState state;

}  // namespace

ProcessState& process_state() { return state; }

void connect_supervision(ProcessState& parts) {
  Supervision& supervision = parts.supervision;
  supervision.own_path = &parts.own_path;
  supervision.executable_pin = &parts.executable_pin;
  supervision.child_command_line = &parts.child_command_line;
  supervision.unpack_directory = &parts.unpack_directory;
  supervision.run_token = &parts.run_token;
  supervision.run_mark = &parts.run_mark;
  supervision.sweep = &parts.sweep;
  supervision.cache = &parts.cache;
}

void reset_process_state() {
  payload::payload_close(state.reader);
  payload::release_extraction(state.extraction);
  std::destroy_at(&state);
  std::construct_at(&state);
  connect_supervision(state);
}

}  // namespace launcher
