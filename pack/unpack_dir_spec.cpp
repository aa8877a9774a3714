#include "pack/unpack_dir_spec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "format/spec_language.h"
#include "format/spec_slot.h"
#include "pack/app/windows_names.h"
#include "pack/byte_io.h"
#include "pack/pack_error.h"
#include "pack/utf.h"

namespace pack {
namespace {

using spec_language::Piece;
using spec_language::Token;
using spec_language::TokenInfo;
using spec_language::TokenKind;

// The table's own spelling of a token, for messages.
std::string table_name(const TokenInfo& token) { return *utf16_to_utf8(token.name); }

// One path component: literal text and the names of the tokens in it.
struct Component {
  std::string literal;  // the text with every token taken out
  std::string text;     // as written
  std::vector<const TokenInfo*> tokens;
};

struct Parsed {
  std::vector<Component> components;
  std::optional<std::string> problem;
};

// A piece of the spec as the user wrote it, in UTF-8: it came from valid UTF-8, and pieces
// end only at braces, so no piece splits a character.
std::string utf8_of(const Piece& piece) {
  return *utf16_to_utf8(std::u16string_view(piece.text, piece.length));
}

Parsed parse(const std::u16string& spec) {
  Parsed parsed;
  parsed.components.emplace_back();
  spec_language::Tokenizer tokenizer(spec.data(), spec.size());
  for (Piece piece; tokenizer.next(piece);) {
    switch (piece.kind) {
      case Piece::Kind::unclosed:
        parsed.problem = "a '{' without its '}'";
        return parsed;
      case Piece::Kind::stray_close:
        parsed.problem = "a '}' outside a token";
        return parsed;
      case Piece::Kind::token: {
        const TokenInfo* token = spec_language::find_token(piece.text, piece.length);
        if (token == nullptr) {
          parsed.problem = "unknown token {" + printable_name(utf8_of(piece)) + "}";
          return parsed;
        }
        parsed.components.back().tokens.push_back(token);
        parsed.components.back().text += "{" + utf8_of(piece) + "}";
        break;
      }
      case Piece::Kind::literal:
        for (char c : utf8_of(piece)) {
          if (c == '\\') {
            parsed.components.emplace_back();
          } else {
            parsed.components.back().literal += c;
            parsed.components.back().text += c;
          }
        }
        break;
    }
  }
  return parsed;
}

bool holds(const Component& component, Token token) {
  return std::any_of(component.tokens.begin(), component.tokens.end(),
                     [token](const TokenInfo* held) { return held->token == token; });
}

std::optional<std::string> component_problem(const Component& component, bool last) {
  const std::string shown = "'" + printable_name(component.text) + "'";
  if (component.text.empty()) return std::string("an empty path component");
  if (component.text == "." || component.text == "..") return shown + " leaves the base";
  for (const TokenInfo* token : component.tokens) {
    if (token->kind != TokenKind::per_run)
      return "{" + table_name(*token) + "} stands only at the start";
    if (!last)
      return "{" + table_name(*token) +
             "} stands outside the last component, which is the "
             "only one removed after the run";
  }
  for (char c : component.literal) {
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"/|?*", c) != nullptr)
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
  Parsed parsed = parse(*wide);
  if (parsed.problem) return parsed.problem;

  const Component& base = parsed.components.front();
  if (base.tokens.size() != 1 || !base.literal.empty() || base.tokens[0]->kind != TokenKind::base)
    return std::string(
        "must start with {TEMP}, {CACHE_DIR}, {HOME} or {PROGRAM_DIR} and a backslash, so that "
        "the directory does not depend on the current directory");
  if (parsed.components.size() < 2)
    return std::string("names the base itself; the run needs a directory of its own below it");
  for (size_t i = 1; i < parsed.components.size(); ++i) {
    if (auto problem = component_problem(parsed.components[i], i + 1 == parsed.components.size()))
      return problem;
  }
  const Component& last = parsed.components.back();
  if (!holds(last, Token::pid) || !holds(last, Token::random))
    return std::string(
        "its last component must hold {PID} and {RANDOM}, so that every run "
        "gets a directory of its own");
  // Digits, '_' and '-' are what the tokens produce themselves: without a word of its own a
  // run directory's name looks like any folder's ("2024_Screenshots" is {PID}_{RANDOM}).
  const std::string& literal = last.literal;
  if (std::none_of(literal.begin(), literal.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
      }))
    return std::string(
        "its last component needs a name of its own beside the tokens, such as "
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
