// The packer's readers of what an executable or an icon file holds, on bytes the fuzzer
// chooses: a resource section (as --list reads it from any executable), an icon file (as
// --icon reads it) and version information. Checked: a damaged input ends as a PackError,
// never as a crash or a read out of bounds; a resource section read back is laid out again
// and reads back to the same list; an icon file that is taken gives one icon per image with
// the image's bytes, and a group that lists them; neither reader hands back more bytes than
// its input holds.
//
// Input: one selector byte (0 resource section, 1 icon file, 2 version information, 3 a
// resource section in an x86-64 image), then the bytes. A resource section is mapped at
// resource_section_rva of a small stub image, PE32 or PE32+, whose room of max_section bytes
// is large enough for the directories whose tables are shared by tens of thousands of
// entries, which the reader must refuse at once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pack/byte_io.h"
#include "pack/pack_error.h"
#include "pack/pe/pe_image.h"
#include "pack/resources/pe_resources.h"
#include "pack/resources/resource_icon.h"
#include "pack/resources/resource_section.h"
#include "pack/resources/resource_version.h"
#include "tests/unit/pack/pe_builder.h"

namespace {

using namespace pack;

constexpr uint32_t resource_section_rva = 0x3000;
constexpr size_t max_section = 1 << 20;

// The synthetic stub with a resource section of room enough, whose first bytes and
// directory size are set to the input for as long as it lives. One image serves every
// input and only the input's bytes are written and wiped again: a fresh copy of a megabyte
// for every input would slow the small ones down as much as the large.
class ImageWithSection {
 public:
  ImageWithSection(const uint8_t* data, size_t size, bool x64)
      : base_(base(x64)), image_(base_.image), size_(size) {
    std::copy(data, data + size, image_.begin() + long(section_offset()));
    set_directory_size(uint32_t(size));
  }
  ~ImageWithSection() {
    std::fill_n(image_.begin() + long(section_offset()), size_, 0);
    set_directory_size(0);
  }
  const std::vector<uint8_t>& bytes() const { return image_; }

 private:
  struct Base {
    std::vector<uint8_t> image;
    pe::Headers headers;
  };
  static Base make_base(const std::vector<uint8_t>& stub) {
    Base b;
    b.image = with_resource_section(stub, "stub",
                                    {{res::ResourceName::number(10), res::ResourceName::number(1),
                                      0, 0, std::vector<uint8_t>(max_section, 0)}});
    b.headers = pe::read_headers(MemoryInput(b.image, "stub"));
    if (b.headers.sections.back().virtual_address != resource_section_rva) std::abort();
    return b;
  }
  static Base& base(bool x64) {
    static Base bases[2] = {make_base(testing::build_stub()), make_base(testing::build_stub_x64())};
    return bases[x64];
  }
  uint64_t section_offset() const { return base_.headers.sections.back().pointer_to_raw_data; }
  void set_directory_size(uint32_t size) {
    put_u32(&image_[base_.headers.optional_offset +
                    base_.headers.optional.data_directories_offset() + 8 * 2 + 4],
            size);
  }

  Base& base_;
  std::vector<uint8_t>& image_;
  size_t size_;
};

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
  const ImageWithSection image(data, size, x64);
  MemoryInput input(image.bytes(), "fuzzed.exe");
  const pe::Headers headers = pe::read_headers(input);
  std::vector<res::Resource> found;
  try {
    found = res::read_resources(input, headers);
  } catch (const PackError&) {
    return;
  }
  // No two resources share data, so together they hold no more than the image.
  uint64_t data_bytes = 0;
  for (const res::Resource& r : found) data_bytes += r.data.size();
  if (data_bytes > image.bytes().size()) std::abort();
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
  uint64_t image_bytes = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* entry = &bytes[6 + 16 * i];
    const uint32_t length = get_u32(entry + 8), offset = get_u32(entry + 12);
    if (icons[i].data != std::vector<uint8_t>(data + offset, data + offset + length)) std::abort();
    image_bytes += length;
  }
  // Each image is taken once, so the icons hold no more than the file.
  if (image_bytes > size) std::abort();
  if (res::group_icon_images(icons.back().data).size() != count) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0:
      resource_section(data + 1, size - 1, false);
      break;
    case 1:
      icon_file(data + 1, size - 1);
      break;
    case 2:
      res::parse_version_info(std::vector<uint8_t>(data + 1, data + size));
      break;
    default:
      resource_section(data + 1, size - 1, true);
      break;
  }
  return 0;
}
