#include "pack/resource_icon.h"

#include <cstring>

#include "pack/pack_error.h"

namespace pack::res {
namespace {

constexpr size_t icon_header_size = 6;
constexpr size_t file_entry_size = 16;   // ICONDIRENTRY: ends with the image's file offset
constexpr size_t group_entry_size = 14;  // GRPICONDIRENTRY: ends with the RT_ICON number
constexpr size_t shared_entry_size = 12;
constexpr uint16_t type_of_icon_file = 1;
constexpr uint16_t type_of_cursor_file = 2;
constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t bitmap_info_header_size = 40;

}  // namespace

std::vector<Resource> icon_resources(const std::vector<uint8_t>& bytes, const std::string& name,
                                     uint16_t language) {
  auto refuse = [&](const std::string& reason) { return file_error(name, reason); };
  if (bytes.size() < icon_header_size)
    throw refuse(bytes.empty() ? "is empty, not an icon file" : "not an icon file (truncated header)");
  const uint16_t type = get_u16(&bytes[2]);
  if (get_u16(&bytes[0]) != 0 || (type != type_of_icon_file && type != type_of_cursor_file))
    throw refuse("not an icon file (.ico)");
  if (type == type_of_cursor_file) throw refuse("a cursor file, not an icon file (.ico)");
  const uint16_t count = get_u16(&bytes[4]);
  if (count == 0) throw refuse("holds no image");
  if (bytes.size() < icon_header_size + file_entry_size * count)
    throw refuse("truncated: its directory lists " + std::to_string(count) +
                 " images but the file ends inside it");

  std::vector<Resource> resources;
  std::vector<uint8_t> group(icon_header_size + group_entry_size * count);
  std::memcpy(group.data(), bytes.data(), icon_header_size);
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* entry = &bytes[icon_header_size + file_entry_size * i];
    const uint32_t size = get_u32(entry + 8), offset = get_u32(entry + 12);
    const std::string which = "image " + std::to_string(i + 1);
    if (offset > bytes.size() || size > bytes.size() - offset)
      throw refuse("truncated: " + which + " ends past the end of the file");
    const uint8_t* image = bytes.data() + offset;
    const bool png = size >= sizeof png_signature &&
                     std::memcmp(image, png_signature, sizeof png_signature) == 0;
    const bool bitmap = size >= bitmap_info_header_size && get_u32(image) == bitmap_info_header_size;
    if (!png && !bitmap) throw refuse(which + " is neither a PNG image nor a bitmap");
    resources.push_back({ResourceName::number(type_icon), ResourceName::number(uint16_t(i + 1)),
                         language, 0, std::vector<uint8_t>(image, image + size)});
    uint8_t* group_entry = &group[icon_header_size + group_entry_size * i];
    std::memcpy(group_entry, entry, shared_entry_size);
    put_u16(group_entry + shared_entry_size, uint16_t(i + 1));
  }
  resources.push_back({ResourceName::number(type_group_icon), ResourceName::number(1), language, 0,
                       std::move(group)});
  return resources;
}

std::vector<IconImage> group_icon_images(const std::vector<uint8_t>& group) {
  if (group.size() < icon_header_size) return {};
  const uint16_t count = get_u16(&group[4]);
  if (group.size() < icon_header_size + group_entry_size * count) return {};
  std::vector<IconImage> images;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* entry = &group[icon_header_size + group_entry_size * i];
    images.push_back({entry[0], entry[1], get_u16(entry + 6)});
  }
  return images;
}

}  // namespace pack::res
