// The resource section of a PE image as a flat list: every resource with its type, name,
// language and bytes, read from an image or laid out afresh at a given address. The
// three-level directory (type, name, language) is built from the list and never edited.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "pack/byte_io.h"
#include "pack/pe/pe_image.h"

namespace pack::res {

constexpr uint16_t type_icon = 3;
constexpr uint16_t type_group_icon = 14;
constexpr uint16_t type_version = 16;
constexpr uint16_t type_manifest = 24;
constexpr uint16_t language_en_us = 0x0409;

// A resource type or name: a number, or a text (stored in upper case by resource
// compilers; kept here as found).
struct ResourceName {
  bool is_text = false;
  uint16_t id = 0;
  std::u16string text;

  static ResourceName number(uint16_t id) { return {false, id, {}}; }
  // In directory order: texts before numbers, texts by code unit, numbers ascending.
  std::strong_ordering operator<=>(const ResourceName& other) const;
  bool operator==(const ResourceName& other) const = default;
};

struct Resource {
  ResourceName type;
  ResourceName name;
  uint16_t language = 0;
  uint32_t code_page = 0;
  std::vector<uint8_t> data;
};

// Every resource of the image, in directory order; empty when it has no resource directory.
// A PackError naming the image when the directory is damaged, and when it is no tree: a
// table or data entry reached twice, parts that overlap, resources that share data.
std::vector<Resource> read_resources(const RandomAccessInput& image, const pe::Headers& headers);

// The bytes of a resource section mapped at `rva`: the directories, the data entries, the
// names, then every resource's data on an 8-byte boundary. The same list (in any order)
// gives the same bytes; two resources with the same type, name and language are refused.
std::vector<uint8_t> build_resource_section(std::vector<Resource> resources, uint32_t rva);

// "RT_ICON", "RT_VERSION", ... for the standard types, the number or text otherwise.
std::string type_label(const ResourceName& type);
std::string name_label(const ResourceName& name);

}  // namespace pack::res
