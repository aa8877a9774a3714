#include "pack/resources/resource_icon.h"

#include <algorithm>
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

// Where one image of the file lies.
struct ImageBytes {
  uint16_t index;  // in the directory, from 0
  uint32_t offset, size;
};

std::string image_label(uint16_t index) { return "image " + std::to_string(index + 1); }

// Every image of the icon file, checked: a directory the file holds, images that lie past it
// and within the file, each PNG or a bitmap, and no two sharing a byte. Each image becomes a
// resource of its own, so an image named by many entries would be copied as often: 65,535
// entries naming one image of a one-megabyte file would make an executable of gigabytes.
std::vector<ImageBytes> checked_images(const std::vector<uint8_t>& bytes, const std::string& name) {
  auto refuse = [&](const std::string& reason) { return file_error(name, reason); };
  if (bytes.size() < icon_header_size)
    throw refuse(bytes.empty() ? "is empty, not an icon file"
                               : "not an icon file (truncated header)");
  const uint16_t type = get_u16(&bytes[2]);
  if (get_u16(&bytes[0]) != 0 || (type != type_of_icon_file && type != type_of_cursor_file))
    throw refuse("not an icon file (.ico)");
  if (type == type_of_cursor_file) throw refuse("a cursor file, not an icon file (.ico)");
  const uint16_t count = get_u16(&bytes[4]);
  if (count == 0) throw refuse("holds no image");
  const size_t directory_end = icon_header_size + file_entry_size * count;
  if (bytes.size() < directory_end)
    throw refuse("truncated: its directory lists " + std::to_string(count) +
                 " images but the file ends inside it");

  std::vector<ImageBytes> images;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* entry = &bytes[icon_header_size + file_entry_size * i];
    const uint32_t size = get_u32(entry + 8), offset = get_u32(entry + 12);
    if (offset > bytes.size() || size > bytes.size() - offset)
      throw refuse("truncated: " + image_label(i) + " ends past the end of the file");
    if (offset < directory_end) throw refuse(image_label(i) + " lies inside the file's directory");
    const uint8_t* image = bytes.data() + offset;
    const bool png = size >= sizeof png_signature &&
                     std::memcmp(image, png_signature, sizeof png_signature) == 0;
    const bool bitmap =
        size >= bitmap_info_header_size && get_u32(image) == bitmap_info_header_size;
    if (!png && !bitmap) throw refuse(image_label(i) + " is neither a PNG image nor a bitmap");
    images.push_back({i, offset, size});
  }

  std::vector<ImageBytes> by_place = images;
  std::sort(by_place.begin(), by_place.end(), [](const ImageBytes& a, const ImageBytes& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.index < b.index;
  });
  for (size_t k = 1; k < by_place.size(); ++k) {
    const ImageBytes &before = by_place[k - 1], &image = by_place[k];
    if (uint64_t(before.offset) + before.size <= image.offset) continue;
    const auto [first, second] = std::minmax(before.index, image.index);
    const std::string pair =
        "images " + std::to_string(first + 1) + " and " + std::to_string(second + 1);
    if (before.offset == image.offset && before.size == image.size)
      throw refuse(pair + " are the same bytes (an icon file holds each image once)");
    throw refuse(pair + " overlap");
  }
  return images;
}

}  // namespace

std::vector<Resource> icon_resources(const std::vector<uint8_t>& bytes, const std::string& name,
                                     uint16_t language) {
  const std::vector<ImageBytes> images = checked_images(bytes, name);
  std::vector<Resource> resources;
  std::vector<uint8_t> group(icon_header_size + group_entry_size * images.size());
  std::memcpy(group.data(), bytes.data(), icon_header_size);
  for (const ImageBytes& image : images) {
    const uint16_t number = uint16_t(image.index + 1);
    const uint8_t* start = bytes.data() + image.offset;
    resources.push_back({ResourceName::number(type_icon), ResourceName::number(number), language, 0,
                         std::vector<uint8_t>(start, start + image.size)});
    uint8_t* group_entry = &group[icon_header_size + group_entry_size * image.index];
    std::memcpy(group_entry, &bytes[icon_header_size + file_entry_size * image.index],
                shared_entry_size);
    put_u16(group_entry + shared_entry_size, number);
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
