#include "pack/resources/resource_version.h"

#include <algorithm>

#include "pack/byte_io.h"
#include "pack/pack_error.h"
#include "pack/pe/pe_image.h"
#include "pack/utf.h"

namespace pack::res {
namespace {

constexpr uint32_t fixed_signature = 0xFEEF04BD;
constexpr uint32_t fixed_struct_version = 0x00010000;
constexpr uint32_t file_flags_mask = 0x3F;
constexpr uint32_t file_os_nt_windows32 = 0x00040004;
constexpr uint32_t file_type_application = 1;
constexpr size_t fixed_size = 52;
constexpr uint16_t binary_value = 0, text_value = 1;
// U.S. English, Unicode: the table's key and the one translation it announces.
constexpr char16_t string_table_key[] = u"040904B0";
constexpr uint32_t translation = 0x04B00409;
constexpr size_t max_length = 0xFFFF;

void align4(std::vector<uint8_t>& out) {
  while (out.size() % 4) out.push_back(0);
}

void append_u16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}

// One block: its length, the value's length, the value's type, the key, the value and the
// children, each on a 32-bit boundary from the block's start.
std::vector<uint8_t> block(std::u16string_view key, uint16_t type,
                           const std::vector<uint8_t>& value, uint16_t value_length,
                           const std::vector<std::vector<uint8_t>>& children) {
  std::vector<uint8_t> out(6);
  for (char16_t unit : key) append_u16(out, unit);
  append_u16(out, 0);
  align4(out);
  out.insert(out.end(), value.begin(), value.end());
  for (const auto& child : children) {
    align4(out);
    out.insert(out.end(), child.begin(), child.end());
  }
  if (out.size() > max_length)
    throw PackError("the version information is too large (" + std::to_string(out.size()) +
                    " bytes in one block, at most 65535)");
  put_u16(&out[0], uint16_t(out.size()));
  put_u16(&out[2], value_length);
  put_u16(&out[4], type);
  return out;
}

uint32_t high(const VersionNumbers& v) { return uint32_t(v[0]) << 16 | v[1]; }
uint32_t low(const VersionNumbers& v) { return uint32_t(v[2]) << 16 | v[3]; }

// A block as read back: where its key, value and children lie.
struct ParsedBlock {
  std::u16string key;
  uint16_t value_length, type;
  size_t value_start, end;
};

std::optional<ParsedBlock> read_block(const std::vector<uint8_t>& data, size_t start,
                                      size_t limit) {
  if (start + 6 > limit) return std::nullopt;
  const size_t length = get_u16(&data[start]);
  if (length < 6 || start + length > limit) return std::nullopt;
  ParsedBlock b{{}, get_u16(&data[start + 2]), get_u16(&data[start + 4]), 0, start + length};
  size_t at = start + 6;
  while (true) {
    if (at + 2 > b.end) return std::nullopt;
    const char16_t unit = char16_t(get_u16(&data[at]));
    at += 2;
    if (unit == 0) break;
    b.key.push_back(unit);
  }
  b.value_start = pe::align_up(at - start, 4) + start;
  return b;
}

}  // namespace

void VersionStrings::set(const std::string& key, const std::string& value) {
  for (auto& [k, v] : entries)
    if (k == key) {
      v = value;
      return;
    }
  entries.emplace_back(key, value);
}

const std::string* VersionStrings::find(const std::string& key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

const std::vector<std::string>& standard_version_keys() {
  static const std::vector<std::string> keys = {
      "CompanyName",    "FileDescription", "FileVersion",      "InternalName",
      "LegalCopyright", "LegalTrademarks", "OriginalFilename", "ProductName",
      "ProductVersion", "Comments",        "PrivateBuild",     "SpecialBuild"};
  return keys;
}

std::optional<VersionNumbers> parse_version_numbers(const std::string& text) {
  VersionNumbers numbers{};
  size_t part = 0, at = 0;
  while (true) {
    if (part == numbers.size()) return std::nullopt;
    size_t digits = 0;
    uint32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + uint32_t(text[at++] - '0');
      if (value > 0xFFFF) return std::nullopt;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    numbers[part++] = uint16_t(value);
    if (at == text.size()) return numbers;
    if (text[at++] != '.') return std::nullopt;
  }
}

std::optional<std::string> version_value_problem(const std::string& value) {
  if (value.find('\0') != std::string::npos) return "holds a NUL character";
  if (!utf8_to_utf16(value)) return "is not valid UTF-8";
  return std::nullopt;
}

std::vector<uint8_t> build_version_info(const VersionNumbers& file_version,
                                        const VersionNumbers& product_version,
                                        const VersionStrings& strings) {
  std::vector<uint8_t> fixed(fixed_size);
  const uint32_t fields[] = {fixed_signature,
                             fixed_struct_version,
                             high(file_version),
                             low(file_version),
                             high(product_version),
                             low(product_version),
                             file_flags_mask,
                             0,
                             file_os_nt_windows32,
                             file_type_application,
                             0,
                             0,
                             0};
  for (size_t i = 0; i < std::size(fields); ++i) put_u32(&fixed[4 * i], fields[i]);

  std::vector<std::vector<uint8_t>> string_blocks;
  auto add = [&](const std::string& key, const std::string& value) {
    const std::u16string text = *utf8_to_utf16(value);
    std::vector<uint8_t> bytes;
    for (char16_t unit : text) append_u16(bytes, unit);
    append_u16(bytes, 0);
    if (text.size() + 1 > max_length) throw PackError("the version string " + key + " is too long");
    string_blocks.push_back(
        block(*utf8_to_utf16(key), text_value, bytes, uint16_t(text.size() + 1), {}));
  };
  for (const std::string& key : standard_version_keys())
    if (const std::string* value = strings.find(key)) add(key, *value);
  for (const auto& [key, value] : strings.entries)
    if (std::find(standard_version_keys().begin(), standard_version_keys().end(), key) ==
        standard_version_keys().end())
      add(key, value);

  const auto table = block(string_table_key, text_value, {}, 0, string_blocks);
  const auto string_info = block(u"StringFileInfo", text_value, {}, 0, {table});
  std::vector<uint8_t> translation_value(4);
  put_u32(translation_value.data(), translation);
  const auto var = block(u"Translation", binary_value, translation_value, 4, {});
  const auto var_info = block(u"VarFileInfo", text_value, {}, 0, {var});
  return block(u"VS_VERSION_INFO", binary_value, fixed, uint16_t(fixed_size),
               {string_info, var_info});
}

std::optional<ParsedVersionInfo> parse_version_info(const std::vector<uint8_t>& data) {
  const auto root = read_block(data, 0, data.size());
  if (!root || root->key != u"VS_VERSION_INFO" || root->value_length != fixed_size ||
      root->value_start + fixed_size > root->end ||
      get_u32(&data[root->value_start]) != fixed_signature)
    return std::nullopt;
  ParsedVersionInfo info;
  const uint8_t* fixed = &data[root->value_start];
  auto numbers = [](uint32_t hi, uint32_t lo) {
    return VersionNumbers{uint16_t(hi >> 16), uint16_t(hi), uint16_t(lo >> 16), uint16_t(lo)};
  };
  info.file_version = numbers(get_u32(fixed + 8), get_u32(fixed + 12));
  info.product_version = numbers(get_u32(fixed + 16), get_u32(fixed + 20));

  // Children of a block start on 32-bit boundaries after its value.
  auto children = [&](const ParsedBlock& parent, size_t value_bytes) {
    std::vector<ParsedBlock> found;
    size_t at = pe::align_up(parent.value_start + value_bytes, 4);
    while (at < parent.end) {
      auto child = read_block(data, at, parent.end);
      if (!child) break;
      found.push_back(*child);
      at = pe::align_up(child->end, 4);
    }
    return found;
  };
  for (const ParsedBlock& info_block : children(*root, fixed_size)) {
    if (info_block.key != u"StringFileInfo") continue;
    for (const ParsedBlock& table : children(info_block, 0)) {
      for (const ParsedBlock& string : children(table, 0)) {
        std::u16string value;
        for (size_t at = string.value_start; at + 2 <= string.end; at += 2) {
          const char16_t unit = char16_t(get_u16(&data[at]));
          if (unit == 0) break;
          value.push_back(unit);
        }
        info.strings.set(utf16_to_utf8(string.key).value_or("?"),
                         utf16_to_utf8(value).value_or("?"));
      }
    }
  }
  return info;
}

std::string version_text(const VersionNumbers& n) {
  return std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." +
         std::to_string(n[3]);
}

}  // namespace pack::res
