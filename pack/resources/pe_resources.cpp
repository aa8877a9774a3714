#include "pack/resources/pe_resources.h"

#include <algorithm>
#include <limits>

#include "pack/pack_error.h"

namespace pack {
namespace {

constexpr size_t directory_resource = 2;
constexpr size_t directory_base_relocation = 5;
constexpr size_t subsystem_offset = 68;  // in the optional header
constexpr char resource_section_name[] = ".rsrc";
constexpr uint32_t resource_characteristics =
    pe::section_initialized_data | pe::section_memory_read;

// The index of the section that a data directory starts, or -1 when it is empty.
int section_of_directory(const pe::Headers& h, size_t directory) {
  if (h.directories.size() <= directory || h.directories[directory].virtual_address == 0) return -1;
  for (size_t i = 0; i < h.sections.size(); ++i)
    if (h.sections[i].virtual_address == h.directories[directory].virtual_address) return int(i);
  return -2;
}

uint32_t mapped_end(const pe::SectionHeader& s) {
  return s.virtual_address + std::max(s.virtual_size, s.size_of_raw_data);
}

}  // namespace

std::vector<uint8_t> with_resource_section(const std::vector<uint8_t>& image,
                                           const std::string& name,
                                           const std::vector<res::Resource>& resources) {
  MemoryInput input(image, name);
  const pe::Headers h = pe::read_headers(input);
  auto refuse = [&](const std::string& why) {
    return file_error(name, "cannot take new resources: " + why);
  };
  const int resource_index = section_of_directory(h, directory_resource);
  const int relocation_index = section_of_directory(h, directory_base_relocation);
  if (resource_index == -2) throw refuse("its resource directory does not start a section");
  if (relocation_index == -2) throw refuse("its base relocations do not start a section");

  // The sections that move: the resource section and the relocations, the last ones.
  std::vector<size_t> tail;
  if (resource_index >= 0) tail.push_back(size_t(resource_index));
  if (relocation_index >= 0 && relocation_index != resource_index)
    tail.push_back(size_t(relocation_index));
  std::sort(tail.begin(), tail.end());
  const size_t kept = h.sections.size() - tail.size();
  for (size_t i = 0; i < tail.size(); ++i)
    if (tail[i] != kept + i) throw refuse("its resource section is not among its last sections");

  uint32_t start_rva = 0;
  uint64_t start_offset = 0;
  for (size_t i = 0; i < kept; ++i) {
    start_rva = std::max(start_rva, mapped_end(h.sections[i]));
    if (h.sections[i].size_of_raw_data != 0)
      start_offset = std::max(start_offset, h.sections[i].raw_end());
  }
  start_offset = std::max<uint64_t>(start_offset, h.optional.size_of_headers);
  start_rva = uint32_t(pe::align_up(start_rva, h.optional.section_alignment));
  start_offset = pe::align_up(start_offset, h.optional.file_alignment);
  for (size_t index : tail) {
    const pe::SectionHeader& s = h.sections[index];
    if (s.virtual_address < start_rva ||
        (s.size_of_raw_data != 0 && s.pointer_to_raw_data < start_offset))
      throw refuse("its last sections overlap the others");
  }
  // Nothing else may point into what moves.
  const uint32_t tail_rva = tail.empty() ? start_rva : h.sections[tail.front()].virtual_address;
  for (size_t d = 0; d < h.directories.size(); ++d) {
    if (d == directory_resource || d == directory_base_relocation || d == pe::directory_certificate)
      continue;
    if (h.directories[d].virtual_address >= tail_rva)
      throw refuse("data directory " + std::to_string(d) + " points into its last sections");
  }

  std::vector<pe::SectionHeader> moved;
  std::vector<std::vector<uint8_t>> moved_data;
  uint32_t rva = start_rva;
  uint64_t offset = start_offset;
  uint64_t old_raw = 0, new_raw = 0;
  for (size_t index : tail) old_raw += h.sections[index].size_of_raw_data;
  auto place = [&](pe::SectionHeader header, std::vector<uint8_t> data) {
    header.virtual_address = rva;
    header.size_of_raw_data = uint32_t(pe::align_up(data.size(), h.optional.file_alignment));
    header.pointer_to_raw_data = data.empty() ? 0 : uint32_t(offset);
    data.resize(header.size_of_raw_data);
    rva =
        uint32_t(pe::align_up(uint64_t(rva) + std::max<uint64_t>(header.virtual_size, data.size()),
                              h.optional.section_alignment));
    offset += data.size();
    new_raw += data.size();
    moved.push_back(header);
    moved_data.push_back(std::move(data));
  };

  pe::SectionHeader resource_header{resource_section_name, 0, 0, 0, 0, resource_characteristics};
  if (resource_index >= 0) resource_header = h.sections[size_t(resource_index)];
  const uint32_t resource_rva = start_rva;
  std::vector<uint8_t> section = res::build_resource_section(resources, resource_rva);
  const uint32_t resource_size = uint32_t(section.size());
  resource_header.virtual_size = resource_size;
  if (!resources.empty() || resource_index >= 0) place(resource_header, std::move(section));

  uint32_t relocation_rva = 0;
  if (relocation_index >= 0) {
    const pe::SectionHeader& old = h.sections[size_t(relocation_index)];
    const auto data = input.read_vector(old.pointer_to_raw_data, old.size_of_raw_data);
    relocation_rva =
        rva + (h.directories[directory_base_relocation].virtual_address - old.virtual_address);
    place(old, data);
  }
  if (offset > std::numeric_limits<uint32_t>::max()) throw refuse("the image grows too large");

  // The header area must hold the section table as it now is.
  const size_t section_count = kept + moved.size();
  uint64_t first_data = h.optional.size_of_headers;
  for (const pe::SectionHeader& s : h.sections)
    if (s.size_of_raw_data != 0) first_data = std::min<uint64_t>(first_data, s.pointer_to_raw_data);
  const uint64_t table_end = h.section_table_offset + pe::SectionHeader::size * section_count;
  if (table_end > first_data ||
      !std::all_of(image.begin() + long(h.section_table_end()),
                   image.begin() + long(std::max(table_end, h.section_table_end())),
                   [](uint8_t b) { return b == 0; }) ||
      table_end > h.section_table_end() + pe::SectionHeader::size)
    throw refuse("no room for another section header");

  std::vector<uint8_t> out(image.begin(),
                           image.begin() + long(std::min<uint64_t>(start_offset, image.size())));
  out.resize(start_offset);
  for (const auto& data : moved_data) out.insert(out.end(), data.begin(), data.end());
  for (size_t i = 0; i < moved.size(); ++i)
    moved[i].encode(&out[h.section_table_offset + pe::SectionHeader::size * (kept + i)]);
  put_u16(&out[h.coff_offset + pe::CoffHeader::number_of_sections_offset], uint16_t(section_count));

  uint8_t* optional = &out[h.optional_offset];
  uint8_t* directories = optional + h.optional.data_directories_offset();
  if (h.directories.size() <= directory_resource)
    throw refuse("its optional header has no resource directory entry");
  put_u32(directories + 8 * directory_resource,
          resources.empty() && resource_index < 0 ? 0 : resource_rva);
  put_u32(directories + 8 * directory_resource + 4,
          resources.empty() && resource_index < 0 ? 0 : resource_size);
  if (relocation_index >= 0) put_u32(directories + 8 * directory_base_relocation, relocation_rva);
  put_u32(optional + pe::OptionalHeader::size_of_image_offset, rva);
  put_u32(optional + pe::OptionalHeader::size_of_initialized_data_offset,
          uint32_t(h.optional.size_of_initialized_data - old_raw + new_raw));
  put_u32(optional + pe::OptionalHeader::checksum_offset, 0);
  return out;
}

uint16_t subsystem_of(const pe::Headers& headers, const RandomAccessInput& image) {
  uint8_t field[2];
  image.read_at(headers.optional_offset + subsystem_offset, field, sizeof field);
  return get_u16(field);
}

void set_subsystem(std::vector<uint8_t>& image, const pe::Headers& headers, uint16_t subsystem) {
  put_u16(&image[headers.optional_offset + subsystem_offset], subsystem);
}

}  // namespace pack
