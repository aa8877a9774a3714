#include "pack/resources/resource_section.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>

#include "pack/pack_error.h"
#include "pack/utf.h"

namespace pack::res {
namespace {

constexpr uint32_t subdirectory_flag = 0x80000000;
constexpr uint32_t text_name_flag = 0x80000000;
constexpr size_t directory_size = 16;
constexpr size_t directory_entry_size = 8;
constexpr size_t data_entry_size = 16;
// Far more than any real image holds.
constexpr size_t max_resources = 65536;
// Entries may share a name, and each resource carries its own copy of its type's and its
// name's text, so that one long name shared by thousands of resources would fill memory. A
// real directory's names, short and few, add up to kilobytes. A bound of the list, not of
// the directory, so that a directory laid out afresh from the list reads back the same.
constexpr uint64_t max_name_bytes_listed = 16 << 20;

// Byte ranges already taken, each by a start and an end; which of them a new range meets.
class TakenRanges {
 public:
  struct Range {
    uint64_t start, end;
    int kind;
  };
  // The first taken range that [start, end) overlaps, if any.
  std::optional<Range> overlapping(uint64_t start, uint64_t end) const {
    auto next = taken_.lower_bound(start);
    if (next != taken_.end() && next->second.start < end) return next->second;
    if (next != taken_.begin() && std::prev(next)->second.end > start)
      return std::prev(next)->second;
    return std::nullopt;
  }
  void take(uint64_t start, uint64_t end, int kind) { taken_[start] = {start, end, kind}; }

 private:
  std::map<uint64_t, Range> taken_;  // by start
};

// The directory must be a tree: every table and data entry reached once, and no two of its
// tables, data entries and names sharing a byte (entries may share a name, at one place).
// A table reached by n entries would otherwise be walked n times, and tables below it n times
// as often again, so that a directory of one megabyte kept the reader busy for half a minute;
// held to the tree, the walk reads each byte of the directory once. Nor may two resources
// share data, so the list never holds more data than the image.
struct Reader {
  enum Part { table, data_entry, name };

  const RandomAccessInput& image;
  const pe::Headers& headers;
  std::vector<uint8_t> section;  // the bytes the resource directory covers
  std::vector<Resource> found;
  TakenRanges parts;  // in the directory
  TakenRanges data;   // in the file
  std::map<uint32_t, ResourceName> names;
  uint64_t name_bytes_listed = 0;

  [[noreturn]] void damaged(const std::string& what) const {
    throw file_error(image.name(), "its resource directory is damaged (" + what + ")");
  }
  const uint8_t* at(uint64_t offset, uint64_t length) const {
    if (offset > section.size() || length > section.size() - offset) damaged("offset outside");
    return section.data() + offset;
  }
  // Takes [offset, offset + length) for `part`; false when it is a name taken before.
  bool take(uint64_t offset, uint64_t length, Part part) {
    static const char* const parts_named[] = {"a table", "a data entry", "a name"};
    const auto met = parts.overlapping(offset, offset + length);
    if (!met) {
      parts.take(offset, offset + length, part);
      return true;
    }
    const bool same_place =
        met->start == offset && met->end == offset + length && met->kind == part;
    if (same_place && part == name) return false;
    if (same_place) damaged(std::string(parts_named[part]) + " reached twice");
    damaged(std::string(parts_named[part]) + " overlaps " + parts_named[met->kind]);
  }
  ResourceName name_at(uint32_t field) {
    if (!(field & text_name_flag)) return ResourceName::number(uint16_t(field));
    const uint32_t offset = field & ~text_name_flag;
    const uint16_t length = get_u16(at(offset, 2));
    const uint8_t* units = at(uint64_t(offset) + 2, uint64_t(length) * 2);
    if (!take(offset, 2 + uint64_t(length) * 2, name)) return names.at(offset);
    ResourceName text{true, 0, {}};
    for (uint16_t i = 0; i < length; ++i) text.text.push_back(char16_t(get_u16(units + 2 * i)));
    return names[offset] = std::move(text);
  }
  // Level 0: types, 1: names, 2: languages, whose entries point at data entries.
  void walk(uint32_t offset, int level, Resource& path) {
    const uint8_t* directory = at(offset, directory_size);
    const size_t count = size_t(get_u16(directory + 12)) + get_u16(directory + 14);
    const uint8_t* entries = at(uint64_t(offset) + directory_size, count * directory_entry_size);
    take(offset, directory_size + count * directory_entry_size, table);
    for (size_t i = 0; i < count; ++i) {
      const uint32_t name_field = get_u32(entries + directory_entry_size * i);
      const uint32_t target = get_u32(entries + directory_entry_size * i + 4);
      const bool is_directory = target & subdirectory_flag;
      if (is_directory != (level < 2)) damaged("the levels do not nest as type, name, language");
      if (level == 0) path.type = name_at(name_field);
      if (level == 1) path.name = name_at(name_field);
      if (level < 2) {
        walk(target & ~subdirectory_flag, level + 1, path);
        continue;
      }
      if (found.size() >= max_resources) damaged("too many resources");
      const uint8_t* entry = at(target, data_entry_size);
      take(target, data_entry_size, data_entry);
      const uint32_t data_rva = get_u32(entry), size = get_u32(entry + 4);
      const auto file_offset = headers.file_offset_of(data_rva, size);
      if (!file_offset) damaged("data outside the image");
      if (size != 0) {
        if (data.overlapping(*file_offset, *file_offset + size))
          damaged("two resources share data");
        data.take(*file_offset, *file_offset + size, 0);
      }
      name_bytes_listed += 2 * (path.type.text.size() + path.name.text.size());
      if (name_bytes_listed > max_name_bytes_listed)
        damaged("its resources' names add up to more than 16 MiB");
      Resource resource = path;
      resource.language = uint16_t(name_field);
      resource.code_page = get_u32(entry + 8);
      resource.data = image.read_vector(*file_offset, size);
      found.push_back(std::move(resource));
    }
  }
};

void put_name(std::vector<uint8_t>& out, size_t at, const std::u16string& text) {
  put_u16(&out[at], uint16_t(text.size()));
  for (size_t i = 0; i < text.size(); ++i) put_u16(&out[at + 2 + 2 * i], text[i]);
}

}  // namespace

std::strong_ordering ResourceName::operator<=>(const ResourceName& other) const {
  if (is_text != other.is_text)
    return is_text ? std::strong_ordering::less : std::strong_ordering::greater;
  if (is_text) return text <=> other.text;
  return id <=> other.id;
}

std::vector<Resource> read_resources(const RandomAccessInput& image, const pe::Headers& headers) {
  constexpr size_t directory_resource = 2;
  if (headers.directories.size() <= directory_resource) return {};
  const pe::DataDirectory& directory = headers.directories[directory_resource];
  if (directory.virtual_address == 0 && directory.size == 0) return {};
  Reader reader{image, headers, {}, {}, {}, {}, {}, 0};
  // The directory's size need not cover the data, but it covers the tables and names.
  const auto offset = headers.file_offset_of(directory.virtual_address, directory.size);
  if (!offset || directory.size < directory_size) reader.damaged("directory outside the image");
  reader.section = image.read_vector(*offset, directory.size);
  Resource path;
  reader.walk(0, 0, path);
  return std::move(reader.found);
}

std::vector<uint8_t> build_resource_section(std::vector<Resource> resources, uint32_t rva) {
  std::sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
    if (auto c = a.type <=> b.type; c != 0) return c < 0;
    if (auto c = a.name <=> b.name; c != 0) return c < 0;
    return a.language < b.language;
  });
  for (size_t i = 1; i < resources.size(); ++i)
    if (resources[i].type == resources[i - 1].type && resources[i].name == resources[i - 1].name &&
        resources[i].language == resources[i - 1].language)
      throw PackError("two resources " + type_label(resources[i].type) + " " +
                      name_label(resources[i].name) + " of one language");

  // The tree: type -> name -> indices of resources (one per language).
  using Names = std::map<ResourceName, std::vector<size_t>>;
  std::map<ResourceName, Names> tree;
  for (size_t i = 0; i < resources.size(); ++i)
    tree[resources[i].type][resources[i].name].push_back(i);

  auto table_size = [](size_t entries) { return directory_size + directory_entry_size * entries; };
  size_t size = table_size(tree.size());
  for (const auto& [type, names] : tree) {
    size += table_size(names.size());
    for (const auto& [name, indices] : names) size += table_size(indices.size());
  }
  const size_t data_entries_start = size;
  size += data_entry_size * resources.size();
  std::map<std::u16string, size_t> name_offsets;
  auto reserve_name = [&](const ResourceName& name) {
    if (name.is_text && !name_offsets.contains(name.text)) {
      name_offsets[name.text] = size;
      size += 2 + 2 * name.text.size();
    }
  };
  for (const auto& [type, names] : tree) {
    reserve_name(type);
    for (const auto& [name, indices] : names) reserve_name(name);
  }
  std::vector<size_t> data_offsets;
  for (const Resource& resource : resources) {
    size = pe::align_up(size, 8);
    data_offsets.push_back(size);
    size += resource.data.size();
  }

  std::vector<uint8_t> out(size);
  for (const auto& [text, offset] : name_offsets) put_name(out, offset, text);
  for (size_t i = 0; i < resources.size(); ++i) {
    uint8_t* entry = &out[data_entries_start + data_entry_size * i];
    put_u32(entry, rva + uint32_t(data_offsets[i]));
    put_u32(entry + 4, uint32_t(resources[i].data.size()));
    put_u32(entry + 8, resources[i].code_page);
    std::copy(resources[i].data.begin(), resources[i].data.end(),
              out.begin() + std::ptrdiff_t(data_offsets[i]));
  }

  // Tables breadth first: the root, every type's, every name's.
  size_t next_table = 0;
  auto start_table = [&](size_t text_entries, size_t number_entries) {
    const size_t offset = next_table;
    put_u16(&out[offset + 12], uint16_t(text_entries));
    put_u16(&out[offset + 14], uint16_t(number_entries));
    next_table += table_size(text_entries + number_entries);
    return offset;
  };
  auto put_entry = [&](size_t table, size_t index, uint32_t name_field, uint32_t target) {
    put_u32(&out[table + directory_size + directory_entry_size * index], name_field);
    put_u32(&out[table + directory_size + directory_entry_size * index + 4], target);
  };
  auto name_field = [&](const ResourceName& name) {
    return name.is_text ? uint32_t(name_offsets[name.text]) | text_name_flag : uint32_t(name.id);
  };
  auto count_texts = [](const auto& map) {
    return size_t(
        std::count_if(map.begin(), map.end(), [](const auto& item) { return item.first.is_text; }));
  };

  const size_t root = start_table(count_texts(tree), tree.size() - count_texts(tree));
  std::vector<size_t> type_tables;
  for (const auto& [type, names] : tree)
    type_tables.push_back(start_table(count_texts(names), names.size() - count_texts(names)));
  size_t type_index = 0;
  for (const auto& [type, names] : tree) {
    const size_t type_table = type_tables[type_index];
    put_entry(root, type_index++, name_field(type), uint32_t(type_table) | subdirectory_flag);
    size_t name_index = 0;
    for (const auto& [name, indices] : names) {
      const size_t name_table = start_table(0, indices.size());
      put_entry(type_table, name_index++, name_field(name),
                uint32_t(name_table) | subdirectory_flag);
      for (size_t k = 0; k < indices.size(); ++k)
        put_entry(name_table, k, resources[indices[k]].language,
                  uint32_t(data_entries_start + data_entry_size * indices[k]));
    }
  }
  return out;
}

std::string type_label(const ResourceName& type) {
  if (type.is_text) return name_label(type);
  switch (type.id) {
    case 1:
      return "RT_CURSOR";
    case 2:
      return "RT_BITMAP";
    case type_icon:
      return "RT_ICON";
    case 4:
      return "RT_MENU";
    case 5:
      return "RT_DIALOG";
    case 6:
      return "RT_STRING";
    case 10:
      return "RT_RCDATA";
    case 12:
      return "RT_GROUP_CURSOR";
    case type_group_icon:
      return "RT_GROUP_ICON";
    case type_version:
      return "RT_VERSION";
    case type_manifest:
      return "RT_MANIFEST";
    default:
      return "type " + std::to_string(type.id);
  }
}

std::string name_label(const ResourceName& name) {
  if (!name.is_text) return std::to_string(name.id);
  return "\"" + printable_name(utf16_to_utf8(name.text).value_or("?")) + "\"";
}

}  // namespace pack::res
