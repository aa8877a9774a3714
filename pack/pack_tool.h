// The command-line tools, as functions of their arguments and streams so that tests can
// run them in-process. Both return the process's exit code: 0, or 2 after one line on
// `err` that names the file and the reason.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace pack {

struct ToolContext {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;
  std::string tool_path;  // the running executable, to find the stub beside it
};

constexpr int exit_failure = 2;

// onefile-pack: pack an application directory; --list and --extract a packed executable.
int run_pack_tool(const std::vector<std::string>& args, const ToolContext& context);

// The stub a tool at `tool_path` uses by default for a program DLL of `machine`
// (pe::machine_i386 or pe::machine_amd64): ../share/onefile/onefile-launcher.exe in an install
// tree, ../win32/onefile-launcher.exe in a build tree; onefile-launcher-x64.exe there and in
// ../win64/ for x86-64. The first that exists, or the first candidate when neither does.
std::string default_stub_path(const std::string& tool_path, uint16_t machine);

}  // namespace pack
