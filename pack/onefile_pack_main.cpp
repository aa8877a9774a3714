// onefile-pack: see `onefile-pack --help`.
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "pack/output_file.h"
#include "pack/pack_tool.h"

int main(int argc, char** argv) {
  // Called first, ahead of any work by the tool.
  pack::remove_output_on_signals();
  std::error_code error;
  // The error_code overload reports failure without throwing, so an unreadable link merely makes
  // the context fall back to argv[0].
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const pack::ToolContext context{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1,
                                  error ? std::string(argv[0]) : self.string()};
  return pack::run_pack_tool(std::vector<std::string>(argv + 1, argv + argc), context);
}
