// The packer's readers of what an executable or an icon file holds, on bytes the fuzzer
// chooses: a resource section (as --list reads it from any executable), an icon file (as
// --icon reads it) and version information. Checked: a damaged input ends as a PackError,
// never as a crash or a read out of bounds; a resource section read back is laid out again
// and reads back to the same list; an icon file that is taken gives one icon per image with
// the image's bytes, and a group that lists them.
//
// Input: one selector byte (0 resource section, 1 icon file, 2 version information, 3 a
// resource section in an x86-64 image), then the bytes. A resource section is mapped at
// resource_section_rva of a small stub image, PE32 or PE32+.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pack/byte_io.h"
#include "pack/pack_error.h"
#include "pack/pe_image.h"
#include "pack/pe_resources.h"
#include "pack/resource_icon.h"
#include "pack/resource_section.h"
#include "pack/resource_version.h"
#include "tests/unit/pack/pe_builder.h"

namespace {

using namespace pack;

constexpr uint32_t resource_section_rva = 0x3000;
constexpr size_t max_section = 8192;

// The synthetic stub with a resource section of room enough, whose first bytes and
// directory size are then set to the input.
std::vector<uint8_t> image_with_section(const uint8_t* data, size_t size, bool x64) {
  auto with_room = [](const std::vector<uint8_t>& stub) {
    return with_resource_section(stub, "stub",
                                 {{res::ResourceName::number(10), res::ResourceName::number(1),
                                   0, 0, std::vector<uint8_t>(max_section, 0)}});
  };
  static const std::vector<uint8_t> bases[2] = {with_room(testing::build_stub()),
                                                with_room(testing::build_stub_x64())};
  std::vector<uint8_t> image = bases[x64];
  MemoryInput input(image, "stub");
  const pe::Headers headers = pe::read_headers(input);
  const pe::SectionHeader& section = headers.sections.back();
  if (section.virtual_address != resource_section_rva) std::abort();
  std::copy(data, data + size, image.begin() + section.pointer_to_raw_data);
  put_u32(&image[headers.optional_offset + headers.optional.data_directories_offset() + 8 * 2 + 4],
          uint32_t(size));
  return image;
}

// Equal as sets: a damaged directory need not list its entries in order, a rebuilt one does.
bool same(std::vector<res::Resource> a, std::vector<res::Resource> b) {
  auto order = [](const res::Resource& x, const res::Resource& y) {
    if (auto c = x.type <=> y.type; c != 0) return c < 0;
    if (auto c = x.name <=> y.name; c != 0) return c < 0;
    return x.language < y.language;
  };
  std::sort(a.begin(), a.end(), order);
  std::sort(b.begin(), b.end(), order);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i].type == b[i].type) || !(a[i].name == b[i].name) || a[i].language != b[i].language ||
        a[i].code_page != b[i].code_page || a[i].data != b[i].data)
      return false;
  return true;
}

void resource_section(const uint8_t* data, size_t size, bool x64) {
  if (size > max_section) return;
  const std::vector<uint8_t> image = image_with_section(data, size, x64);
  MemoryInput input(image, "fuzzed.exe");
  const pe::Headers headers = pe::read_headers(input);
  std::vector<res::Resource> found;
  try {
    found = res::read_resources(input, headers);
  } catch (const PackError&) {
    return;
  }
  for (const res::Resource& r : found) {
    if (r.type == res::ResourceName::number(res::type_version)) res::parse_version_info(r.data);
    if (r.type == res::ResourceName::number(res::type_group_icon)) res::group_icon_images(r.data);
  }
  // A directory that names one resource twice cannot be laid out again; that is refused.
  std::vector<uint8_t> again;
  try {
    again = with_resource_section(x64 ? testing::build_stub_x64() : testing::build_stub(), "stub",
                                  found);
  } catch (const PackError&) {
    return;
  }
  MemoryInput again_input(again, "again.exe");
  if (!same(found, res::read_resources(again_input, pe::read_headers(again_input)))) std::abort();
}

void icon_file(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  std::vector<res::Resource> icons;
  try {
    icons = res::icon_resources(bytes, "fuzzed.ico", res::language_en_us);
  } catch (const PackError&) {
    return;
  }
  const uint16_t count = get_u16(&bytes[4]);
  if (icons.size() != size_t(count) + 1) std::abort();
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* entry = &bytes[6 + 16 * i];
    const uint32_t length = get_u32(entry + 8), offset = get_u32(entry + 12);
    if (icons[i].data != std::vector<uint8_t>(data + offset, data + offset + length)) std::abort();
  }
  if (res::group_icon_images(icons.back().data).size() != count) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0: resource_section(data + 1, size - 1, false); break;
    case 1: icon_file(data + 1, size - 1); break;
    case 2: res::parse_version_info(std::vector<uint8_t>(data + 1, data + size)); break;
    default: resource_section(data + 1, size - 1, true); break;
  }
  return 0;
}
