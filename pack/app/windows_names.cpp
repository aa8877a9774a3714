#include "pack/app/windows_names.h"

#include <locale.h>
#include <wctype.h>

#include <map>

#include "format/payload.h"
#include "pack/utf.h"

namespace pack {
namespace {

// "C:\Users\" + a 20-character user name + "\AppData\Local\Temp\onefile_<pid>_<time>_<random>".
constexpr size_t typical_unpack_directory_length = 90;

bool is_reserved_device(std::u16string_view component) {
  // Windows ignores an extension and blanks before it: "nul.txt" and "COM1 .log" are
  // devices too.
  std::u16string_view base = component.substr(0, component.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  std::u16string upper;
  for (char16_t unit : base)
    upper.push_back(unit >= u'a' && unit <= u'z' ? char16_t(unit - 32) : unit);
  for (const char16_t* device : {u"CON", u"PRN", u"AUX", u"NUL"})
    if (upper == device) return true;
  if (upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT"))) {
    const char16_t digit = upper[3];
    return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
           digit == u'\u00B3';
  }
  return false;
}

std::optional<std::string> component_problem(std::u16string_view component) {
  for (char16_t unit : component) {
    if (unit < 0x20) return "holds a control character";
    if (std::u16string_view(u"<>:\"|?*\\").find(unit) != std::u16string_view::npos)
      return std::string("holds the character '") + char(unit) +
             "', which Windows does not allow in file names";
  }
  if (component.back() == u'.' || component.back() == u' ')
    return "has a component ending in a dot or a blank, which Windows drops";
  if (is_reserved_device(component))
    return "has a component that Windows reserves for a device (CON, NUL, COM1, ...)";
  return std::nullopt;
}

// Simple upper-case mapping by code unit, close to what Windows file systems compare by.
// C.UTF-8 is fixed, so the result does not depend on the user's locale.
std::u16string fold_case(std::u16string_view name) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::u16string folded(name);
  for (char16_t& unit : folded) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    if (utf8 != locale_t(0)) {
      unit = char16_t(towupper_l(wint_t(unit), utf8));
    } else if (unit >= u'a' && unit <= u'z') {
      unit = char16_t(unit - 32);
    }
  }
  return folded;
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view name) {
  const auto wide = utf8_to_utf16(name);
  if (!wide) return "is not valid UTF-8";
  if (wide->size() >= payload::entry_name_capacity)
    return "is " + std::to_string(wide->size()) +
           " UTF-16 units long; the launcher takes at most " +
           std::to_string(payload::entry_name_capacity - 1);
  std::u16string_view rest = *wide;
  while (true) {
    const size_t slash = rest.find(u'/');
    if (auto problem = component_problem(rest.substr(0, slash))) return problem;
    if (slash == std::u16string_view::npos) return std::nullopt;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<std::pair<std::string, std::string>> find_case_collision(
    const std::vector<std::string>& names) {
  std::map<std::u16string, const std::string*> files;
  std::map<std::u16string, const std::string*>
      directories;  // folded directory part -> a name under it
  for (const std::string& name : names) {
    const auto wide = utf8_to_utf16(name);
    if (!wide) continue;
    const std::u16string folded = fold_case(*wide);
    if (auto [at, added] = files.emplace(folded, &name); !added)
      return std::pair(*at->second, name);
    for (size_t slash = folded.find(u'/'); slash != std::u16string::npos;
         slash = folded.find(u'/', slash + 1))
      directories.emplace(folded.substr(0, slash), &name);
  }
  for (const auto& [folded, name] : files)
    if (auto at = directories.find(folded); at != directories.end())
      return std::pair(*name, *at->second);
  return std::nullopt;
}

bool may_exceed_unpack_path(std::u16string_view archive_name) {
  return typical_unpack_directory_length + 1 + archive_name.size() >
         payload::entry_path_capacity - 1;
}

bool may_exceed_max_path(std::u16string_view archive_name) {
  constexpr size_t max_path = 260;
  return typical_unpack_directory_length + 1 + archive_name.size() > max_path - 1;
}

}  // namespace pack
