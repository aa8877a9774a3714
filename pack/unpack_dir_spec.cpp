#include "pack/unpack_dir_spec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "format/spec_slot.h"
#include "pack/byte_io.h"
#include "pack/pack_error.h"
#include "pack/utf.h"
#include "pack/windows_names.h"

namespace pack {
namespace {

// The bases that make the directory absolute, whatever the current directory is.
constexpr std::array<std::string_view, 4> absolute_bases = {"TEMP", "CACHE_DIR", "HOME",
                                                            "PROGRAM_DIR"};
// The tokens whose values differ between runs; the others expand to paths.
constexpr std::array<std::string_view, 4> run_tokens = {"PID", "RANDOM", "TIME_US", "TIME"};
constexpr std::array<std::string_view, 6> path_tokens = {"TEMP",    "CACHE_DIR",    "HOME",
                                                         "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR"};

// Token names match without regard to ASCII case, as the launcher matches them.
std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

template <size_t N>
bool is_one_of(const std::string& name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One path component: literal text and the names of the tokens in it.
struct Component {
  std::string literal;  // the text with every token taken out
  std::string text;     // as written
  std::vector<std::string> tokens;
};

struct Parsed {
  std::vector<Component> components;
  std::optional<std::string> problem;
};

Parsed parse(const std::string& spec) {
  Parsed parsed;
  parsed.components.emplace_back();
  for (size_t i = 0; i < spec.size(); ++i) {
    const char c = spec[i];
    if (c == '{') {
      const size_t close = spec.find_first_of("{}", i + 1);
      if (close == std::string::npos || spec[close] != '}') {
        parsed.problem = "a '{' without its '}'";
        return parsed;
      }
      const std::string name = spec.substr(i + 1, close - i - 1);
      const std::string known = upper_ascii(name);
      if (!is_one_of(known, run_tokens) && !is_one_of(known, path_tokens)) {
        parsed.problem = "unknown token {" + printable_name(name) + "}";
        return parsed;
      }
      parsed.components.back().tokens.push_back(known);
      parsed.components.back().text += spec.substr(i, close - i + 1);
      i = close;
    } else if (c == '}') {
      parsed.problem = "a '}' outside a token";
      return parsed;
    } else if (c == '\\') {
      parsed.components.emplace_back();
    } else {
      parsed.components.back().literal += c;
      parsed.components.back().text += c;
    }
  }
  return parsed;
}

std::optional<std::string> component_problem(const Component& component, bool last) {
  std::string shown = "'";  // appended: GCC 12's false -Wrestrict, as in res::name_label
  shown += printable_name(component.text) + "'";
  if (component.text.empty()) return std::string("an empty path component");
  if (component.text == "." || component.text == "..") return shown + " leaves the base";
  for (const std::string& token : component.tokens) {
    if (is_one_of(token, path_tokens)) return "{" + token + "} stands only at the start";
    if (!last)
      return "{" + token + "} stands outside the last component, which is the only one "
             "removed after the run";
  }
  for (unsigned char c : component.literal) {
    if (c < 0x20 || std::strchr("<>:\"/|?*", c) != nullptr)
      return shown + " holds a character Windows does not take in names";
  }
  const char end = component.text.back();
  if (end == '.' || end == ' ') return shown + " ends in a dot or a blank";
  if (component.tokens.empty()) {
    if (auto problem = windows_name_problem(component.text)) return shown + ": " + *problem;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unpack_dir_spec_problem(const std::string& spec) {
  const std::optional<std::u16string> wide = utf8_to_utf16(spec);
  if (!wide) return std::string("not valid UTF-8");
  // The launcher reads the spec from its fixed-size slot. Within that size the expansion
  // stays far below its 4095-unit buffer: a base of at most MAX_PATH units and fewer than 260
  // tokens of at most 19 units each.
  if (wide->size() + 1 > payload::spec_slot_capacity)
    return "longer than the " + std::to_string(payload::spec_slot_capacity - 1) +
           " UTF-16 units the executable holds";
  Parsed parsed = parse(spec);
  if (parsed.problem) return parsed.problem;

  const Component& base = parsed.components.front();
  if (base.tokens.size() != 1 || !base.literal.empty() || !is_one_of(base.tokens[0], absolute_bases))
    return std::string(
        "must start with {TEMP}, {CACHE_DIR}, {HOME} or {PROGRAM_DIR} and a backslash, so that "
        "the directory does not depend on the current directory");
  if (parsed.components.size() < 2)
    return std::string("names the base itself; the run needs a directory of its own below it");
  for (size_t i = 1; i < parsed.components.size(); ++i) {
    if (auto problem = component_problem(parsed.components[i], i + 1 == parsed.components.size()))
      return problem;
  }
  const std::vector<std::string>& last = parsed.components.back().tokens;
  for (const char* needed : {"PID", "RANDOM"}) {
    if (std::find(last.begin(), last.end(), needed) == last.end())
      return std::string("its last component must hold {PID} and {RANDOM}, so that every run "
                         "gets a directory of its own");
  }
  // Digits, '_' and '-' are what the tokens produce themselves: without a word of its own a
  // run directory's name looks like any folder's ("2024_Screenshots" is {PID}_{RANDOM}).
  const std::string& literal = parsed.components.back().literal;
  if (std::none_of(literal.begin(), literal.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
      }))
    return std::string("its last component needs a name of its own beside the tokens, such as "
                       "run_{PID}_{RANDOM}, so that its runs' directories stand apart from "
                       "other folders");
  return std::nullopt;
}

void set_unpack_dir_spec(Stub& stub, const std::string& spec) {
  MemoryInput input(stub.bytes, stub.name);
  const uint64_t offset = find_record(input, stub.headers, payload::spec_slot_signature,
                                      sizeof(payload::SpecSlot), "unpack directory spec slot");
  const std::u16string wide = *utf8_to_utf16(spec);
  uint8_t* slot = stub.bytes.data() + offset + offsetof(payload::SpecSlot, spec);
  std::memset(slot, 0, sizeof payload::SpecSlot::spec);
  for (size_t i = 0; i < wide.size(); ++i) put_u16(slot + 2 * i, wide[i]);
}

}  // namespace pack
