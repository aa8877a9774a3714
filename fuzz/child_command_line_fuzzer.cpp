// build_child_command_line with arbitrary command lines of the launcher (so arbitrary
// argument vectors, as the shell's parser splits them) and arbitrary module paths. The
// result, split again by the same rules, must give the module path and then the launcher's
// arguments unchanged; the runtime's abort is allowed only for a line that cannot fit the
// 32,768 units, and a line that cannot fit must end in it.
//
// Input: the module path as 0-terminated UTF-16 (units that no Windows path holds, the
// double quote and controls, are mapped to letters), then the command line to its end.
// A module path never holds a double quote, so argv[0] needs no escapes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_process.h"
#include "launcher/child_command_line.h"
#include "tests/fake/fake_system.h"

namespace {

std::string describe(const std::u16string& module, const std::u16string& line) {
  return "module '" + fuzz::printable(module) + "'\ncommand line '" + fuzz::printable(line) + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  std::u16string module = u"C:\\" + in.text();
  for (char16_t& unit : module) {
    if (unit == u'"' || unit < 0x20) unit = u'a' + unit % 26;
  }
  // A file's path, within the 4096 units of the module file name: it never ends in a
  // backslash (the program name is split without escapes, so "C:\d x\\" would not survive).
  if (module.size() > 4000) module.resize(4000);
  if (module.back() == u'\\') module += u'x';
  std::u16string line;
  while (in.rest_size() >= 2) {
    char16_t unit = in.unit();
    if (unit != 0) line += unit;
  }

  fuzz::ProcessLifetime lifetime;
  fake::World& w = fake::world();
  w.module_file_name = module;
  w.command_line = line;
  std::vector<std::u16string> arguments = fake::split_command_line(line);

  // Bounds of the rebuilt length: every argument as it is with one blank before it, and at
  // most every unit doubled, plus quotes.
  size_t shortest = module.size();
  size_t longest = 2 * module.size() + 2;
  for (size_t i = 1; i < arguments.size(); ++i) {
    shortest += 1 + arguments[i].size();
    longest += 1 + 2 * arguments[i].size() + 2;
  }

  const char16_t* built = nullptr;
  bool aborted = false;
  try {
    built = launcher::build_child_command_line();
  } catch (const fake::Ended& ended) {
    if (ended.kind != fake::Ended::Kind::abort) {
      fuzz::finding("building the command line ended through exit", describe(module, line));
    }
    aborted = true;
  }
  if (aborted) {
    if (longest < launcher::child_command_line_capacity) {
      fuzz::finding("a command line that fits ended in an abort", describe(module, line));
    }
    return 0;
  }
  if (shortest >= launcher::child_command_line_capacity) {
    fuzz::finding("a command line that cannot fit was built", describe(module, line));
  }
  std::vector<std::u16string> expected = arguments;
  expected[0] = module;
  std::vector<std::u16string> parsed = fake::split_command_line(built);
  if (parsed != expected) {
    fuzz::finding("the child would see other arguments",
                  describe(module, line) + "\nbuilt '" + fuzz::printable(built) + "'");
  }
  return 0;
}
