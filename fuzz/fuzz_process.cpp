#include "fuzz/fuzz_process.h"

#include <cstdio>
#include <cstdlib>

#include "tests/fake/fresh_process.h"

namespace fuzz {

void fresh_process() { fake::start_fresh_process(); }

uint8_t InputReader::byte() { return position_ < size_ ? data_[position_++] : 0; }

uint16_t InputReader::unit() {
  uint16_t low = byte();
  return static_cast<uint16_t>(low | byte() << 8);
}

std::u16string InputReader::text() {
  std::u16string result;
  while (position_ < size_) {
    char16_t u = unit();
    if (u == 0) break;
    result += u;
  }
  return result;
}

namespace {

char16_t fold(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? unit + 32 : unit; }

bool only_dots_and_blanks(const std::u16string& component) {
  for (char16_t unit : component) {
    if (unit != u'.' && unit != u' ') return false;
  }
  return true;
}

}  // namespace

std::vector<std::u16string> resolved_components(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::u16string current;
  auto close_component = [&] {
    if (current.empty() && !parts.empty()) return;
    if (!current.empty() && only_dots_and_blanks(current)) {
      size_t dots = 0;
      for (char16_t unit : current) dots += unit == u'.';
      if (dots >= 2 && parts.size() > 1) parts.pop_back();
    } else {
      parts.push_back(current);
    }
    current.clear();
  };
  for (char16_t unit : path) {
    if (unit == u'\\' || unit == u'/') {
      close_component();
    } else {
      current += fold(unit);
    }
  }
  close_component();
  return parts;
}

bool resolves_within(const std::u16string& path, const std::u16string& root) {
  std::vector<std::u16string> p = resolved_components(path);
  std::vector<std::u16string> r = resolved_components(root);
  if (p.size() < r.size()) return false;
  for (size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

bool resolves_above(const std::u16string& path, const std::u16string& root) {
  return resolves_within(root, path);
}

void finding(const std::string& what, const std::string& detail) {
  std::fprintf(stderr, "\n==== finding: %s\n%s\n", what.c_str(), detail.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string printable(const std::u16string& text) {
  std::string out;
  char escape[8];
  for (char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F && unit != u'\\') {
      out += static_cast<char>(unit);
    } else if (unit == u'\\') {
      out += "\\\\";
    } else {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
      out += escape;
    }
  }
  return out;
}

}  // namespace fuzz
