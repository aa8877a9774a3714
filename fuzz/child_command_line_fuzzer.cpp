// build_child_command_line with arbitrary argument vectors (as the C runtime may hand them
// over) and arbitrary module paths. The result, split again by the parser's rules, must give
// the module's file name and then the arguments unchanged; a line is refused only when it
// cannot fit what CreateProcessW takes, and a line that cannot fit must be refused.
//
// Input: the module path as 0-terminated UTF-16 (units that no Windows path holds, the
// double quote and controls, are mapped to letters), then the arguments, each ended by a 0
// unit (the last one by the input's end).
// A module path never holds a double quote, so argv[0], its file name, needs no escapes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_process.h"
#include "launcher/child_command_line.h"
#include "launcher/process_state.h"
#include "tests/fake/fake_system.h"

namespace {

std::string describe(const std::u16string& module, const std::vector<std::u16string>& arguments) {
  std::string text = "module '" + fuzz::printable(module) + "'\narguments";
  for (const std::u16string& argument : arguments) text += " '" + fuzz::printable(argument) + "'";
  return text;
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
  std::vector<std::u16string> arguments = {u"tool.exe"};
  std::u16string argument;
  bool any = false;
  while (in.rest_size() >= 2) {
    char16_t unit = in.unit();
    any = true;
    if (unit != 0) {
      argument += unit;
      continue;
    }
    arguments.push_back(argument);
    argument.clear();
  }
  if (any) arguments.push_back(argument);

  fuzz::ProcessLifetime lifetime;
  fake::World& w = fake::world();
  w.module_file_name = module;
  std::vector<std::vector<char16_t>> storage;
  std::vector<char16_t*> pointers;
  for (const std::u16string& text : arguments) {
    storage.emplace_back(text.begin(), text.end());
    storage.back().push_back(0);
  }
  for (auto& text : storage) pointers.push_back(text.data());
  pointers.push_back(nullptr);

  // Bounds of the rebuilt length: every argument as it is with one blank before it, and at
  // most every unit doubled, plus quotes.
  const std::u16string name = module.substr(module.rfind(u'\\') + 1);
  size_t shortest = name.size();
  size_t longest = 2 * name.size() + 2;
  for (size_t i = 1; i < arguments.size(); ++i) {
    shortest += 1 + arguments[i].size();
    longest += 1 + 2 * arguments[i].size() + 2;
  }

  bool fits = false;
  try {
    launcher::ProcessState& state = launcher::process_state();
    fits =
        launcher::build_child_command_line(state.child_command_line, state.own_path,
                                           static_cast<int32_t>(arguments.size()), pointers.data());
  } catch (const fake::Ended&) {
    fuzz::finding("building the command line ended the process", describe(module, arguments));
    return 0;
  }
  const char16_t* built = launcher::process_state().child_command_line.line;
  if (!fits) {
    if (longest < launcher::child_command_line_limit) {
      fuzz::finding("a command line that fits was refused", describe(module, arguments));
    }
    if (built[0] != 0) fuzz::finding("a refused line was left behind", describe(module, arguments));
    return 0;
  }
  if (shortest >= launcher::child_command_line_limit) {
    fuzz::finding("a command line that cannot fit was built", describe(module, arguments));
  }
  std::vector<std::u16string> expected = arguments;
  expected[0] = name;
  std::vector<std::u16string> parsed = fake::split_command_line(built);
  if (parsed != expected) {
    fuzz::finding("the child would see other arguments",
                  describe(module, arguments) + "\nbuilt '" + fuzz::printable(built) + "'");
  }
  return 0;
}
