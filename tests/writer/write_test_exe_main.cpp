// onefile-write-test-exe: see `onefile-write-test-exe --help`.
#include <iostream>

#include "pack/output_file.h"
#include "tests/writer/test_exe_writer.h"

int main(int argc, char** argv) {
  pack::remove_output_on_signals();
  const pack::ToolContext context{std::cout, std::cerr, false, argv[0]};
  return pack::run_test_exe_writer(std::vector<std::string>(argv + 1, argv + argc), context);
}
