// onefile-write-test-exe: executables and blobs that the packer would refuse, for the
// launcher's end-to-end tests. A tool of the tests, built on the packer's library.
#pragma once

#include <string>
#include <vector>

#include "pack/pack_tool.h"

namespace pack {

int run_test_exe_writer(const std::vector<std::string>& args, const ToolContext& context);

}  // namespace pack
