// onefile-pack run in-process, as the tests call it: its exit code and both streams.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "pack/pack_tool.h"

namespace pack::testing {

struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

inline ToolRun run_pack(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = run_pack_tool(args, {out, err, false, "/nonexistent/bin/onefile-pack"});
  return {code, out.str(), err.str()};
}

}  // namespace pack::testing
