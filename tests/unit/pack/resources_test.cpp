// The executable's identity as the packer writes it: the resource section laid out and read
// back, icon files, version information, the manifest, the subsystem; and the options of
// onefile-pack that ask for them, with every refusal in one table.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pack/pack_error.h"
#include "pack/pe/pe_stub.h"
#include "pack/resources/pe_resources.h"
#include "pack/resources/resource_icon.h"
#include "pack/resources/resource_manifest.h"
#include "pack/resources/resource_options.h"
#include "pack/resources/resource_section.h"
#include "pack/resources/resource_version.h"
#include "pe_builder.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace pack {
namespace {

namespace fs = std::filesystem;
using res::Resource;
using res::ResourceName;
using testing::run_pack;
using testing::TempDir;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Only a PackError is turned into text; another exception passes through and fails the test.
// Callers compare with "(no error)" to see that the action succeeded.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const PackError& error) {
    return error.what();
  }
  return "(no error)";
}

// An icon file as icon editors write it: the directory, then the images in its order.
std::vector<uint8_t> icon_file(const std::vector<std::vector<uint8_t>>& images) {
  // The whole directory is reserved first, zeroed, so that the images' offsets are final as they
  // are appended and the reserved fields are 0.
  std::vector<uint8_t> file(6 + 16 * images.size());
  // Type 1 is an icon file; 2 would make it a cursor file.
  put_u16(&file[2], 1);
  put_u16(&file[4], uint16_t(images.size()));
  for (size_t i = 0; i < images.size(); ++i) {
    // This pointer holds only until the image is appended below, which may move the buffer. So it
    // is taken anew for each image, and the entry is filled in before the insert.
    uint8_t* entry = &file[6 + 16 * i];
    // Bitmaps of 16, 32, 48 ... pixels; a PNG image of 256, written as 0.
    entry[0] = entry[1] = images[i][0] == 0x89 ? 0 : uint8_t(16 * (i + 1));
    put_u16(entry + 4, 1);
    put_u16(entry + 6, 32);
    put_u32(entry + 8, uint32_t(images[i].size()));
    // The size so far is where the image is about to land. With a bitmap of 104 bytes and a PNG of
    // 300 the directory ends at 38, the offsets are 38 and 142, and the file has 442 bytes.
    put_u32(entry + 12, uint32_t(file.size()));
    file.insert(file.end(), images[i].begin(), images[i].end());
  }
  return file;
}

std::vector<uint8_t> bitmap_image(uint8_t fill) {
  // Only the first four bytes, the header's size of 40, make this a bitmap; the rest is filler
  // that lets a test tell one image from another.
  std::vector<uint8_t> image(40 + 64, fill);
  put_u32(image.data(), 40);
  return image;
}

std::vector<uint8_t> png_image() {
  // The eight bytes of the PNG signature, then filler up to 300 bytes. There are no chunks behind
  // it, so code that decodes the image cannot be tested with it.
  std::vector<uint8_t> image = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  image.resize(300, 0x5A);
  return image;
}

// An icon file whose `count` directory entries all name one PNG image.
std::vector<uint8_t> icon_file_naming_one_image(uint16_t count) {
  const std::vector<uint8_t> image = png_image();
  std::vector<uint8_t> file(6 + 16 * size_t(count));
  put_u16(&file[2], 1);
  put_u16(&file[4], count);
  for (size_t i = 0; i < count; ++i) {
    put_u16(&file[6 + 16 * i + 6], 32);
    put_u32(&file[6 + 16 * i + 8], uint32_t(image.size()));
    // The file does not grow inside this loop, so each entry gets the same offset: 54 for a count
    // of 3.
    put_u32(&file[6 + 16 * i + 12], uint32_t(file.size()));
  }
  file.insert(file.end(), image.begin(), image.end());
  return file;
}

// The order expected is that of a resource directory: types with a text name before numbered ones,
// numbers ascending, then names, then languages, so 1031 comes before 1033. The entry without data
// shows that an empty resource survives the round trip.
TEST(ResourceSection, ReadsBackWhatItLaysOutInDirectoryOrderWhateverTheInputOrder) {
  const std::vector<Resource> resources = {
      {ResourceName::number(24), ResourceName::number(1), 0x409, 0, bytes_of("<assembly/>")},
      {ResourceName::number(3), ResourceName::number(2), 0x409, 0, bytes_of("second icon")},
      {ResourceName::number(3), ResourceName::number(1), 0x407, 1252, bytes_of("de")},
      {ResourceName::number(3), ResourceName::number(1), 0x409, 0, bytes_of("first icon")},
      {{true, 0, u"MYTYPE"}, {true, 0, u"LOGO"}, 0, 0, bytes_of("named")},
      {ResourceName::number(16), ResourceName::number(1), 0x409, 0, {}},
  };
  const std::vector<uint8_t> stub = testing::build_stub();
  const std::vector<uint8_t> image = with_resource_section(stub, "stub.exe", resources);
  std::vector<Resource> reversed(resources.rbegin(), resources.rend());
  // The order in which resources are handed over must leave no trace in the bytes.
  EXPECT_TRUE(image == with_resource_section(stub, "stub.exe", reversed));

  MemoryInput input(image, "image");
  const pe::Headers headers = pe::read_headers(input);
  const std::vector<Resource> back = res::read_resources(input, headers);
  std::vector<std::string> seen;
  for (const Resource& r : back)
    seen.push_back(res::type_label(r.type) + " " + res::name_label(r.name) + " " +
                   std::to_string(r.language) + " " + std::to_string(r.code_page) + " " +
                   std::string(r.data.begin(), r.data.end()));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"\"MYTYPE\" \"LOGO\" 0 0 named", "RT_ICON 1 1031 1252 de",
                                      "RT_ICON 1 1033 0 first icon", "RT_ICON 2 1033 0 second icon",
                                      "RT_VERSION 1 1033 0 ", "RT_MANIFEST 1 1033 0 <assembly/>"}));

  // A section of its own after the others, mapped, in the directory and the image size.
  const pe::SectionHeader& section = headers.sections.back();
  EXPECT_EQ(section.name, ".rsrc");
  // Entry 2 of the data directories is the resource table; Windows finds the resources through it
  // and not through the section's name.
  EXPECT_EQ(headers.directories[2].virtual_address, section.virtual_address);
  EXPECT_EQ(headers.directories[2].size, section.virtual_size);
  EXPECT_EQ(section.pointer_to_raw_data % headers.optional.file_alignment, 0u);
  // Nothing may follow the section in the file.
  EXPECT_EQ(section.raw_end(), image.size());
  // The size in memory is rounded up to whole pages: a section at 0x3000 with 0x234 bytes would
  // give 0x4000.
  EXPECT_EQ(headers.optional.size_of_image,
            pe::align_up(uint64_t(section.virtual_address) + section.virtual_size, 0x1000));
  // The stub's own bytes stay where they were.
  EXPECT_TRUE(std::equal(stub.begin() + 0x400, stub.end(), image.begin() + 0x400));

  // Rebuilt once more in place: the section is replaced, not added again.
  const std::vector<uint8_t> again = with_resource_section(image, "image", back);
  MemoryInput again_input(again, "again");
  EXPECT_EQ(pe::read_headers(again_input).sections.size(), headers.sections.size());
  EXPECT_TRUE(again == image);
}

TEST(ResourceSection, TwoResourcesOfOneTypeNameAndLanguageAreRefused) {
  // The same type and name in another language is allowed, as the test above has it; only all
  // three alike leave no place in the tree for the second resource.
  const Resource icon{ResourceName::number(3), ResourceName::number(1), 0x409, 0, {1}};
  EXPECT_NE(error_of([&] {
              res::build_resource_section({icon, icon}, 0x1000);
            }).find("two resources RT_ICON 1"),
            std::string::npos);
}

TEST(ResourceSection, ADamagedDirectoryIsRefusedNamingTheImage) {
  std::vector<uint8_t> image = with_resource_section(
      testing::build_stub(), "stub.exe",
      {{ResourceName::number(24), ResourceName::number(1), 0x409, 0, bytes_of("x")}});
  MemoryInput input(image, "image");
  // These headers come from the intact image and also serve for the damaged one, since only bytes
  // inside the section are changed.
  const pe::Headers headers = pe::read_headers(input);
  const size_t directory = headers.sections.back().pointer_to_raw_data;
  std::vector<uint8_t> damaged = image;
  // The first 16 bytes are the root table's header, and 4 more skip the first entry's type number
  // to reach its offset. The top bit marks a subdirectory, and the other bits place it far beyond
  // the section.
  put_u32(&damaged[directory + 16 + 4], 0x80000000 | 0x7FFFFF00);  // a subdirectory far away
  MemoryInput damaged_input(damaged, "damaged.exe");
  EXPECT_EQ(error_of([&] { res::read_resources(damaged_input, headers); }),
            "damaged.exe: its resource directory is damaged (offset outside)");
}

// A resource directory written by hand, in the shapes no resource compiler writes, and the
// image that carries it: the synthetic stub with a resource section of room enough, whose
// first bytes are these. Data entries point at `data_rva`, past the directory.
struct HandDirectory {
  // The same bit has two meanings by position: in the second field of an entry it says that the
  // offset leads to a table, in the first that the entry is named by a text at that offset.
  static constexpr uint32_t subdirectory = 0x80000000, text = 0x80000000;
  std::vector<uint8_t> bytes;
  uint32_t section_rva = 0;

  // The bytes start zeroed, so whatever a layout does not write reads as 0.
  explicit HandDirectory(size_t size = 0x200) : bytes(size) {}
  // Writes a table of 16 + 8 * n bytes at `at`, each pair being the entry's number or name and
  // then its offset. All entries go into the count at 14, also those named by text, and the count
  // at 12 stays 0. Nothing before offset 14 is written, which the overlapping layouts below rely
  // on.
  void table(size_t at, const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
    put_u16(&bytes[at + 14], uint16_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      put_u32(&bytes[at + 16 + 8 * i], entries[i].first);
      put_u32(&bytes[at + 16 + 8 * i + 4], entries[i].second);
    }
  }
  // The first field is an address in the loaded image, unlike the offsets in tables, which count
  // from the start of the directory. The last 8 of the entry's 16 bytes, code page and reserved,
  // stay 0.
  void data_entry(size_t at, uint32_t data_offset, uint32_t size) {
    put_u32(&bytes[at], data_rva() + data_offset);
    put_u32(&bytes[at + 4], size);
  }
  // A name is a 16-bit count of units and then the units, without a terminator, so it takes 2 + 2
  // * length bytes and holds at most 65,535 units.
  void name(size_t at, const std::u16string& name) {
    put_u16(&bytes[at], uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i) put_u16(&bytes[at + 2 + 2 * i], name[i]);
  }
  // The first address behind the directory, provided that the section lies at 0x3000, which into()
  // checks. With the default size this is 0x3200.
  uint32_t data_rva() const { return 0x3000 + uint32_t(bytes.size()); }

  // `image` with these bytes as its resource directory; its section must have room.
  std::vector<uint8_t> into(std::vector<uint8_t> image) const {
    // The headers are read before the copy is patched. `image` is taken by value, so the caller's
    // bytes stay as they were.
    MemoryInput input(image, "image");
    const pe::Headers headers = pe::read_headers(input);
    const auto section =
        std::find_if(headers.sections.begin(), headers.sections.end(),
                     [](const pe::SectionHeader& s) { return s.virtual_address == 0x3000; });
    // A failure is only recorded here, because the ASSERT macros cannot be used in a function that
    // returns a value; the image then goes back unpatched.
    if (section == headers.sections.end() || headers.directories[2].virtual_address != 0x3000) {
      ADD_FAILURE() << "no resource section at 0x3000";
      return image;
    }
    EXPECT_GE(section->size_of_raw_data, bytes.size());
    std::copy(bytes.begin(), bytes.end(), image.begin() + section->pointer_to_raw_data);
    // Each data directory entry is an address and a size of 4 bytes each, so this is the size
    // field of entry 2. Cutting it to the handwritten bytes puts the data at data_rva() outside
    // the directory.
    put_u32(
        &image[headers.optional_offset + headers.optional.data_directories_offset() + 8 * 2 + 4],
        uint32_t(bytes.size()));
    return image;
  }
  std::vector<uint8_t> image() const {
    // One zeroed resource makes the room: the handwritten directory replaces the real one at the
    // start of the section, and the 0x400 bytes beyond its size leave space for the data entries
    // to point into.
    return into(with_resource_section(testing::build_stub(), "stub",
                                      {{ResourceName::number(10), ResourceName::number(1), 0, 0,
                                        std::vector<uint8_t>(bytes.size() + 0x400, 0)}}));
  }
};

// What read_resources makes of a directory: its error, or the resources' labels.
std::string read_back(const std::vector<uint8_t>& image) {
  MemoryInput input(image, "hand.exe");
  std::string listed;
  const std::string error = error_of([&] {
    for (const Resource& r : res::read_resources(input, pe::read_headers(input)))
      listed += (listed.empty() ? "" : ", ") + res::type_label(r.type) + " " +
                res::name_label(r.name) + " " + std::to_string(r.language);
  });
  // An error wins over the list; both come back as text so that one table of cases can hold
  // either.
  return error == "(no error)" ? listed : error;
}

// Every case but the last has one flaw in a tree of types, names and languages. The last one is
// sound and guards against refusing too much, since several entries may share the text of a name.
TEST(ResourceSection, ADirectoryThatIsNoTreeIsRefusedAsDamaged) {
  using D = HandDirectory;
  constexpr uint32_t sub = D::subdirectory;
  // Tables at 0x00, 0x40, 0x80, 0xC0, 0x100; data entries at 0x140, 0x150; names at 0x180.
  const struct {
    const char* shape;
    std::function<void(D&)> write;
    std::string read;  // the damage, or what is listed
  } cases[] = {
      {"two types reach one name table",
       [](D& d) {
         // Types 3 and 14 both lead to 0x40. Followed blindly, the one resource below would be
         // listed twice, and sharing on more levels would multiply that.
         d.table(0x00, {{3, sub | 0x40}, {14, sub | 0x40}});
         d.table(0x40, {{1, sub | 0x80}});
         d.table(0x80, {{0x409, 0x140}});
         d.data_entry(0x140, 0, 4);
       },
       "a table reached twice"},
      {"a name table leads back to the root",
       [](D& d) {
         // The walk goes from 0x00 to 0x40 and back to 0x00, so no data entry is needed: the
         // refusal has to come before the third level.
         d.table(0x00, {{3, sub | 0x40}});
         d.table(0x40, {{1, sub | 0x00}});
       },
       "a table reached twice"},
      {"two languages reach one data entry",
       [](D& d) {
         d.table(0x00, {{3, sub | 0x40}});
         d.table(0x40, {{1, sub | 0x80}});
         // Here one entry is shared; the case of two separate entries that name the same bytes
         // comes further down.
         d.table(0x80, {{0x407, 0x140}, {0x409, 0x140}});
         d.data_entry(0x140, 0, 4);
       },
       "a data entry reached twice"},
      {"a language table starts inside the name table",
       [](D& d) {
         d.table(0x00, {{3, sub | 0x40}});
         d.table(0x40, {{1, sub | 0x50}});  // 0x40 to 0x58
         // The new table puts its count at 0x5E and its entry at 0x60, so the name table's entry
         // at 0x50 survives and the walk still gets here.
         d.table(0x50, {{0x409, 0x140}});   // its first 8 bytes are the entry above
         d.data_entry(0x140, 0, 4);
       },
       "a table overlaps a table"},
      {"a type's name runs into its table",
       [](D& d) {
         d.table(0x00, {{D::text | 0x30, sub | 0x40}});
         d.name(0x30, u"TWELVE CHARS");  // 0x30 to 0x4A
         // The table's count lands at 0x4E and its entry at 0x50, past the end of the text, so
         // both stay readable and only their ranges collide, from 0x40 to 0x4A.
         d.table(0x40, {{1, sub | 0x80}});
         d.table(0x80, {{0x409, 0x140}});
         d.data_entry(0x140, 0, 4);
       },
       "a table overlaps a name"},
      {"two data entries name the same bytes",
       [](D& d) {
         d.table(0x00, {{3, sub | 0x40}});
         d.table(0x40, {{1, sub | 0x80}});
         d.table(0x80, {{0x407, 0x140}, {0x409, 0x150}});
         d.data_entry(0x140, 0, 4);
         // The first resource has bytes 0 to 3 and this one 2 to 5. Two bytes in common are
         // enough; neither start nor size has to be equal.
         d.data_entry(0x150, 2, 4);
       },
       "two resources share data"},
      {"two names share one text, as resource compilers write it",
       [](D& d) {
         // Both name tables refer to the one text at 0x180, but each type keeps its own tables and
         // data entry, which is what makes this a tree.
         d.table(0x00, {{3, sub | 0x40}, {14, sub | 0x80}});
         d.table(0x40, {{D::text | 0x180, sub | 0xC0}});
         d.table(0x80, {{D::text | 0x180, sub | 0x100}});
         d.table(0xC0, {{0x409, 0x140}});
         d.table(0x100, {{0x409, 0x150}});
         d.data_entry(0x140, 0, 4);
         // A size of 0 shares nothing with the other resource and is no damage.
         d.data_entry(0x150, 8, 0);
         d.name(0x180, u"LOGO");
       },
       "RT_ICON \"LOGO\" 1033, RT_GROUP_ICON \"LOGO\" 1033"},
  };
  for (const auto& c : cases) {
    D directory;
    c.write(directory);
    // A listing starts with a type label such as RT_ICON; any other text is the reason inside the
    // message about damage.
    const std::string expected =
        c.read.starts_with("RT_") ? c.read
                                  : "hand.exe: its resource directory is damaged (" + c.read + ")";
    EXPECT_EQ(read_back(directory.image()), expected) << c.shape;
  }
}

TEST(ResourceSection, ANameRepeatedBeyondAnyRealDirectoryIsRefused) {
  // One type named by 65,535 units, resources below it that each carry a copy of that name:
  // 128 of them stay within 16 MiB, the 129th passes it.
  constexpr size_t names_at = 0x20, type_table = names_at + 2 + 2 * 0xFFFF + 6;
  // The limit is on the copies, not on the file. The name takes 131,070 bytes, so 128 copies make
  // 16,776,960, just below the 16,777,216 of 16 MiB, and 129 make 16,908,030.
  for (const size_t count : {size_t(128), size_t(129)}) {
    const size_t tables = type_table + 16 + 8 * count;
    // Each resource needs a language table with one entry, 16 + 8 bytes, and a data entry of 16.
    HandDirectory d(tables + (24 + 16) * count);
    // The root with its single entry ends at 0x18, short of the name at 0x20.
    d.table(0, {{HandDirectory::text | names_at, HandDirectory::subdirectory | type_table}});
    d.name(names_at, std::u16string(0xFFFF, u'N'));
    std::vector<std::pair<uint32_t, uint32_t>> names;
    for (uint32_t i = 0; i < count; ++i) {
      // All language tables come first and the data entries after them, so nothing overlaps and
      // the limit on names is the only reason left to refuse.
      const size_t language_table = tables + 24 * i, entry = tables + 24 * count + 16 * i;
      names.push_back({i + 1, HandDirectory::subdirectory | uint32_t(language_table)});
      d.table(language_table, {{0x409, uint32_t(entry)}});
      // Each resource has four bytes of its own; shared data would be refused for that instead.
      // The last of 129 ends at 516, within the 0x400 bytes that image() adds.
      d.data_entry(entry, 4 * i, 4);
    }
    d.table(type_table, names);
    const std::vector<uint8_t> image = d.image();
    MemoryInput input(image, "hand.exe");
    // The count is compared only when reading succeeds; with 129 resources the exception comes
    // first.
    const std::string error = error_of(
        [&] { EXPECT_EQ(res::read_resources(input, pe::read_headers(input)).size(), count); });
    EXPECT_EQ(error, count == 128 ? "(no error)"
                                  : "hand.exe: its resource directory is damaged (its resources' "
                                    "names add up to more than 16 MiB)");
  }
}

TEST(IconFile, EveryImageBecomesAnIconAndTheGroupListsThemInOrder) {
  const std::vector<std::vector<uint8_t>> images = {bitmap_image(1), bitmap_image(2),
                                                    bitmap_image(3), png_image()};
  const std::vector<uint8_t> file = icon_file(images);
  const std::vector<Resource> resources = res::icon_resources(file, "app.ico", 0x409);
  // Four images and the group that lists them. This has to be an ASSERT, since the lines below
  // index into the result.
  ASSERT_EQ(resources.size(), 5u);
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(resources[i].type, ResourceName::number(res::type_icon));
    EXPECT_EQ(resources[i].name, ResourceName::number(uint16_t(i + 1)));
    EXPECT_TRUE(resources[i].data == images[i]) << "image " << i;
  }
  const Resource& group = resources.back();
  EXPECT_EQ(group.type, ResourceName::number(res::type_group_icon));
  // A group entry has 14 bytes and not 16, because the file's 4-byte offset gives way to a 2-byte
  // icon number: 6 + 14 * 4 = 62 here.
  ASSERT_EQ(group.data.size(), 6 + 14 * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    // The file's entry without its offset, then the icon's number.
    EXPECT_TRUE(std::equal(&file[6 + 16 * i], &file[6 + 16 * i + 12], &group.data[6 + 14 * i]));
    EXPECT_EQ(get_u16(&group.data[6 + 14 * i + 12]), i + 1);
  }
  // The group is also read back by the function meant for it, so that writer and reader agree on
  // the layout.
  const auto listed = res::group_icon_images(group.data);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[3].width, 0);  // 256
  EXPECT_EQ(listed[3].bit_count, 32);
}

TEST(IconFile, RefusesWhatIsNoUsableIconFile) {
  // Header and directory end at 38, the bitmap lies from 38 to 142 and the PNG from 142 to 442.
  // The damaged files below are built from these offsets.
  const std::vector<uint8_t> good = icon_file({bitmap_image(1), png_image()});
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> file = good;
    file[at] = value;
    return file;
  };
  // 20 bytes hold the header and 14 of the 16 bytes of the first entry.
  std::vector<uint8_t> truncated_directory(good.begin(), good.begin() + 20);
  std::vector<uint8_t> truncated_image(good.begin(), good.end() - 1);
  // A valid header of type 1 with a count of 0.
  std::vector<uint8_t> no_image = {0, 0, 1, 0, 0, 0};
  std::vector<uint8_t> foreign_image = good;
  // The offset at 18 leads to the bitmap, whose header size changes from 40 to 88, so it matches
  // neither kind of image.
  foreign_image[get_u32(&good[6 + 12])] = 'X';  // the bitmap header's size
  // Directory entry `index` (from 0) with the size and offset of `like`'s, changed by `more`.
  auto with_entry = [&](size_t index, size_t like, uint32_t more_size, uint32_t more_offset) {
    std::vector<uint8_t> file = good;
    // The values are read from `good` and written to the copy, so an entry can also be derived
    // from itself. With (1, 0, 0, 0) the second entry becomes the first one's range; with (0, 0,
    // 1, 0) the bitmap ends at 143, one byte into the PNG.
    put_u32(&file[6 + 16 * index + 8], get_u32(&good[6 + 16 * like + 8]) + more_size);
    put_u32(&file[6 + 16 * index + 12], get_u32(&good[6 + 16 * like + 12]) + more_offset);
    return file;
  };
  std::vector<uint8_t> inside_directory = good;  // a "bitmap" of 40 bytes from its own size field
  // The size field at offset 14 holds 40, and the image is said to start right there. It therefore
  // looks like a bitmap header, and only the check against the directory, which ends at 38, can
  // refuse it.
  put_u32(&inside_directory[6 + 8], 40);
  put_u32(&inside_directory[6 + 12], 6 + 8);
  const struct {
    std::vector<uint8_t> file;
    std::string reason;
  } cases[] = {
      {{}, "is empty, not an icon file"},
      {{0, 0, 1}, "not an icon file (truncated header)"},
      {bytes_of("\x89PNG\r\n\x1a\n........"), "not an icon file (.ico)"},
      {with(2, 2), "a cursor file, not an icon file (.ico)"},
      {no_image, "holds no image"},
      {truncated_directory, "truncated: its directory lists 2 images but the file ends inside it"},
      {truncated_image, "truncated: image 2 ends past the end of the file"},
      {foreign_image, "image 1 is neither a PNG image nor a bitmap"},
      {with_entry(1, 0, 0, 0),
       "images 1 and 2 are the same bytes (an icon file holds each image once)"},
      {with_entry(0, 0, 1, 0), "images 1 and 2 overlap"},  // the bitmap runs into the PNG
      {inside_directory, "image 1 lies inside the file's directory"},
  };
  // The whole message is compared, with the file's name in front.
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { res::icon_resources(c.file, "x.ico", 0x409); }), "x.ico: " + c.reason);
}

TEST(VersionInfo, NumbersAreOneToFourPartsUpTo65535) {
  // Parts left out count as 0, and leading zeros do not change the base: 007 is 7. Signs and
  // blanks, which the C library's number functions would accept, are refused. 65536 is the first
  // value too large for a 16-bit part, and the last text does not fit in 32 bits either.
  const struct {
    const char* text;
    std::optional<res::VersionNumbers> numbers;
  } cases[] = {
      {"1", res::VersionNumbers{1, 0, 0, 0}},
      {"1.2.3", res::VersionNumbers{1, 2, 3, 0}},
      {"65535.0.007.4", res::VersionNumbers{65535, 0, 7, 4}},
      {"", std::nullopt},
      {"1.", std::nullopt},
      {".1", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"65536", std::nullopt},
      {"1.x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(res::parse_version_numbers(c.text), c.numbers) << c.text;
}

// The strings are set in the order product, comments, company and must come back in the table's
// fixed order, company first. The emoji lies outside the 16-bit range, so it passes through a
// surrogate pair in the UTF-16 text and back.
TEST(VersionInfo, ReadsBackNumbersAndStringsInTheStandardOrderOnAlignedBlocks) {
  res::VersionStrings strings;
  strings.set("ProductName", "Caf\xC3\xA9 \xF0\x9F\x98\x80");
  strings.set("Comments", "two\nlines");
  strings.set("CompanyName", "A");
  strings.set("CompanyName", "Acme");  // the last one given counts
  const std::vector<uint8_t> data = res::build_version_info({1, 2, 3, 4}, {5, 6, 7, 8}, strings);
  // The block starts with its own length, the padding inside it included.
  EXPECT_EQ(get_u16(&data[0]), data.size());
  EXPECT_EQ(get_u16(&data[2]), 52);            // the fixed part
  // Three 16-bit fields take 6 bytes, and the key of 15 characters with its terminator takes 32.
  // That makes 38, padded to 40 because the value must start on a multiple of four.
  EXPECT_EQ(get_u32(&data[40]), 0xFEEF04BDu);  // after the key "VS_VERSION_INFO" and padding
  const auto info = res::parse_version_info(data);
  ASSERT_TRUE(info);
  EXPECT_EQ(res::version_text(info->file_version), "1.2.3.4");
  EXPECT_EQ(res::version_text(info->product_version), "5.6.7.8");
  EXPECT_EQ(info->strings.entries, (std::vector<std::pair<std::string, std::string>>{
                                       {"CompanyName", "Acme"},
                                       {"ProductName", "Caf\xC3\xA9 \xF0\x9F\x98\x80"},
                                       {"Comments", "two\nlines"}}));
  // Foreign bytes give an empty result and no exception, so a caller can go on without the
  // details.
  EXPECT_FALSE(res::parse_version_info(bytes_of("not version information")));
}

TEST(VersionInfo, ValuesAStringTableCannotHoldAreNamed) {
  // No value means no problem. Otherwise the text is the end of a sentence, which the option's
  // refusal starts with "the value".
  EXPECT_EQ(res::version_value_problem("plain \xE2\x82\xAC"), std::nullopt);
  EXPECT_EQ(res::version_value_problem("bad \xC3"), "is not valid UTF-8");
  // The length is given because a string made from the bare literal would end at the NUL and hold
  // only "nul".
  EXPECT_EQ(res::version_value_problem(std::string("nul\0inside", 10)), "holds a NUL character");
  res::VersionStrings huge;
  // 40,000 characters are 80,000 bytes in UTF-16, more than the block's 16-bit length field can
  // state.
  huge.set("Comments", std::string(40000, 'x'));
  EXPECT_NE(error_of([&] { res::build_version_info({}, {}, huge); }).find("too large"),
            std::string::npos);
}

// An array and not a pointer, so that sizeof gives the length of the text plus its terminator; the
// listing test counts on that.
constexpr char stub_manifest[] =
    "<?xml version=\"1.0\"?>\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
    "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges>\n"
    "    <requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>\n"
    "  </requestedPrivileges></security></trustInfo>\n"
    "</assembly>\n";

TEST(Manifest, TheExecutionLevelChangesAndNothingElse) {
  const std::string original = stub_manifest;
  const auto changed =
      res::with_execution_level(bytes_of(original), "requireAdministrator", "stub.exe");
  std::string expected = original;
  // 9 is the length of "asInvoker". The new level has 20 characters, so the change must also work
  // when the text grows.
  expected.replace(expected.find("asInvoker"), 9, "requireAdministrator");
  EXPECT_EQ(std::string(changed.begin(), changed.end()), expected);
  // A manifest without the element is refused; none is added to it.
  EXPECT_EQ(error_of([&] { res::with_execution_level(bytes_of("<assembly/>"), "asInvoker", "s"); }),
            "s: its manifest has no requestedExecutionLevel level to change");
}

TEST(Manifest, OnlyWellFormedXmlWithAnAssemblyRootPasses) {
  EXPECT_EQ(error_of([] { res::check_manifest(bytes_of(stub_manifest), "m.xml"); }), "(no error)");
  // The reasons are only the start of each message: where one ends in an open bracket, the
  // parser's own words follow.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "m.xml: not a well-formed XML manifest ("},
      {"<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\">\n<a></b>\n</assembly>",
       "m.xml: not a well-formed XML manifest (line 2: "},
      {"<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\">",
       "m.xml: not a well-formed XML manifest ("},
      {"<html/>",
       "m.xml: not an application manifest (its root element is <html>, not <assembly>)"},
      {"<assembly/>",
       "m.xml: not an application manifest (<assembly> is not in the namespace "
       "urn:schemas-microsoft-com:asm.v1)"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of([&] { res::check_manifest(bytes_of(c.text), "m.xml"); });
    EXPECT_EQ(error.substr(0, c.reason.size()), c.reason) << c.text;
    // The parser's words become part of a one-line refusal, so they must not bring a line break
    // along.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// A stub with a manifest, as the real one is linked, and an application to pack into it.
struct Workspace {
  // The directory has to stay the first member: the paths and the icon below are initialized from
  // it, in the order of declaration.
  TempDir dir;
  std::string stub;
  std::string app = dir / "app";
  // The blank in the name is on purpose, and "My App" turns up again as the default product name
  // and description.
  std::string output = dir / "out/My App.exe";
  std::string icon = dir.write("app.ico", icon_file({bitmap_image(7), png_image()}));

  Workspace() {
    // The manifest is what --execution-level changes; a bare synthetic stub has none.
    stub = dir.write("stub.exe",
                     with_resource_section(testing::build_stub(), "stub",
                                           {{ResourceName::number(24), ResourceName::number(1),
                                             0x409, 0, bytes_of(stub_manifest)}}));
    dir.write("app/main.dll", testing::build_program_dll());
    // The output directory exists from the start, because fs::is_empty in output_dir_empty()
    // throws for a missing path.
    fs::create_directories(dir / "out");
  }
  std::vector<std::string> args(std::vector<std::string> more) const {
    // A complete command that packs successfully by itself; whatever a test adds comes after the
    // application directory and decides the outcome.
    std::vector<std::string> all = {"--stub", stub, "--main", "main.dll", "-o", output, "-q", app};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  bool output_dir_empty() const { return fs::is_empty(dir / "out"); }
};

TEST(PackResources, TheOptionsGiveIconVersionManifestAndSubsystemAndListShowsThem) {
  Workspace w;
  const testing::ToolRun run =
      run_pack(w.args({"--icon", w.icon, "--file-version", "2.0.1", "--company", "Acme",
                       "--copyright", "(c) Acme", "--version-string", "Comments=hello",
                       "--execution-level", "highestAvailable", "--console"}));
  ASSERT_EQ(run.code, 0) << run.err;
  // Read now, because the second run writes to the same path.
  const std::vector<uint8_t> first = testing::read_file(w.output);
  ASSERT_EQ(run_pack(w.args({"--icon", w.icon, "--file-version", "2.0.1", "--company", "Acme",
                             "--copyright", "(c) Acme", "--version-string", "Comments=hello",
                             "--execution-level", "highestAvailable", "--console"}))
                .code,
            0);
  EXPECT_TRUE(first == testing::read_file(w.output)) << "the same input gives the same bytes";
  // The field at 0x3C gives the offset of the PE signature. The signature and file header take 4 +
  // 20 bytes, and the checksum lies 64 bytes into the optional header that follows.
  EXPECT_EQ(get_u32(&first[get_u32(&first[0x3C]) + 24 + 64]), testing::reference_checksum(first));

  const testing::ToolRun list = run_pack({"--list", w.output});
  ASSERT_EQ(list.code, 0) << list.err;
  std::string resources = list.out.substr(list.out.find("resources:"));
  const std::string version_line = "RT_VERSION 1 (language 1033), ";
  const size_t size_at = resources.find(version_line) + version_line.size();
  // The size of the version resource is replaced by N, so the expected text does not depend on how
  // long the block happens to be. The number runs from the end of the fixed text to the next
  // blank.
  resources.replace(size_at, resources.find(' ', size_at) - size_at, "N");
  EXPECT_EQ(resources,
            "resources:\n"
            "  RT_ICON 1 (language 1033), 104 bytes\n"
            "  RT_ICON 2 (language 1033), 300 bytes\n"
            "  RT_GROUP_ICON 1 (language 1033), 34 bytes: 16x16 32-bit, 256x256 32-bit\n"
            "  RT_VERSION 1 (language 1033), N bytes\n"
            "    file version 2.0.1.0, product version 2.0.1.0\n"
            "    CompanyName: Acme\n"
            "    FileDescription: My App\n"
            "    FileVersion: 2.0.1\n"
            "    LegalCopyright: (c) Acme\n"
            "    OriginalFilename: My App.exe\n"
            "    ProductName: My App\n"
            "    ProductVersion: 2.0.1\n"
            "    Comments: hello\n"
            "  RT_MANIFEST 1 (language 1033), " +
                std::to_string(sizeof stub_manifest - 1 + 7) +
                " bytes\n"
                "subsystem: console\n");
}

TEST(PackResources, ListRefusesAResourceDirectoryThatLeadsBackToItself) {
  Workspace w;
  ASSERT_EQ(run_pack(w.args({})).code, 0);
  // Smaller than the default, because it must fit into the resource section the packed file
  // already has, which holds little more than the stub's manifest.
  HandDirectory loop(0x100);
  loop.table(0x00, {{3, HandDirectory::subdirectory | 0x40}});
  loop.table(0x40, {{1, HandDirectory::subdirectory | 0x00}});
  // Written under another name, so that the refusal can be seen to name the file that was listed.
  const std::string looped = w.dir.write("looped.exe", loop.into(testing::read_file(w.output)));
  const testing::ToolRun list = run_pack({"--list", looped});
  EXPECT_EQ(list.code, 2);
  // The complete error output is compared, so the damage is reported once and on one line.
  EXPECT_EQ(list.err, "onefile-pack: " + looped +
                          ": its resource directory is damaged (a table reached twice)\n");
}

TEST(PackResources, WithoutTheOptionsTheOutputIsTheSameAsBefore) {
  // Made by onefile-pack before it could write resources, from these very inputs; then
  // again once the frame carried zstd's content checksum, which changes the frame header's
  // descriptor and adds 4 bytes after the last block (the payload's section keeps its
  // padded size, so the file does too); and once more when the frame declared the smallest
  // window that holds its stream, which changes the Window_Descriptor byte.
  TempDir dir;
  // The bare stub, without the manifest that a Workspace adds: here the output must get no
  // resource section.
  const std::string stub = dir.write("stub.exe", testing::build_stub());
  dir.write("app/main.dll", testing::build_program_dll());
  dir.write("app/data/readme.txt", "the same bytes as before\n");
  const std::string output = dir / "app.exe";
  ASSERT_EQ(run_pack({"--stub", stub, "--main", "main.dll", "-o", output, "-q", dir / "app"}).code,
            0);
  const std::vector<uint8_t> bytes = testing::read_file(output);
  uint64_t hash = 0xcbf29ce484222325;  // FNV-1a
  // The hash depends on every byte, so a change in the PE layout, in the frame or in what zstd
  // produces shows up here even if the executable still works. Both expected numbers then have to
  // be replaced deliberately.
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3;
  EXPECT_EQ(bytes.size(), 4608u);
  EXPECT_EQ(hash, 0xda91f8ab461b7481u);
}

TEST(PackResources, TheConsoleSubsystemAloneChangesOneFieldAndTheChecksum) {
  Workspace w;
  ASSERT_EQ(run_pack(w.args({})).code, 0);
  const std::vector<uint8_t> plain = testing::read_file(w.output);
  ASSERT_EQ(run_pack(w.args({"--console"})).code, 0);
  const std::vector<uint8_t> console = testing::read_file(w.output);
  ASSERT_EQ(plain.size(), console.size());
  // The start of the optional header; the checksum has bytes 64 to 67 of it and the subsystem 68
  // and 69.
  const size_t optional = get_u32(&plain[0x3C]) + 24;
  std::vector<size_t> differing;
  for (size_t i = 0; i < plain.size(); ++i)
    if (plain[i] != console[i]) differing.push_back(i);
  // Byte 69 is not allowed to differ, as both subsystem values fit in the low byte. The loop would
  // also pass if nothing differed; the comparison of the field below rules that out.
  for (size_t at : differing)
    EXPECT_TRUE((at >= optional + 64 && at < optional + 68) || at == optional + 68) << at;
  EXPECT_EQ(get_u16(&plain[optional + 68]), 0);  // the synthetic stub leaves it unset
  EXPECT_EQ(get_u16(&console[optional + 68]), subsystem_windows_console);
  EXPECT_EQ(get_u32(&console[optional + 64]), testing::reference_checksum(console));
}

TEST(PackResources, BadValuesAndFilesAreRefusedWithOneLineAndNoOutput) {
  const struct {
    std::vector<std::string> options;
    std::string message;  // after "onefile-pack: "; the workspace's path shown as <dir>
  } cases[] = {
      {{"--file-version", "1.2.3.4.5"},
       "--file-version wants one to four numbers from 0 to 65535 separated by dots (1.2.3.4), not "
       "'1.2.3.4.5'"},
      {{"--file-version", "1.70000"},
       "--file-version wants one to four numbers from 0 to 65535 separated by dots (1.2.3.4), not "
       "'1.70000'"},
      {{"--file-version=abc"},
       "--file-version wants one to four numbers from 0 to 65535 separated by dots (1.2.3.4), not "
       "'abc'"},
      {{"--version-string", "Colour=red"},
       "--version-string: unknown key 'Colour' (known: CompanyName, FileDescription, FileVersion, "
       "InternalName, LegalCopyright, LegalTrademarks, OriginalFilename, ProductName, "
       "ProductVersion, Comments, PrivateBuild, SpecialBuild)"},
      {{"--version-string", "Comments"}, "--version-string wants KEY=VALUE, not 'Comments'"},
      {{"--product", "bad \xFF"},
       "--product: the value is not valid UTF-8, which a version string table cannot hold"},
      {{"--version-string", "Comments=\xC3"},
       "--version-string Comments: the value is not valid UTF-8, which a version string table "
       "cannot hold"},
      {{"--execution-level", "admin"},
       "--execution-level wants asInvoker, highestAvailable or requireAdministrator, not 'admin'"},
      {{"--manifest", "<dir>/bad.xml"}, "<dir>/bad.xml: not a well-formed XML manifest (line 1: "},
      {{"--manifest", "<dir>/html.xml"},
       "<dir>/html.xml: not an application manifest (its root element is <html>, not <assembly>)"},
      {{"--manifest", "<dir>/missing.xml"}, "<dir>/missing.xml: "},
      {{"--manifest", "<dir>/good.xml", "--execution-level", "asInvoker"},
       "--manifest and --execution-level exclude each other (set the level in the manifest file)"},
      {{"--icon", "<dir>/app/main.dll"}, "<dir>/app/main.dll: not an icon file (.ico)"},
      {{"--icon", "<dir>/empty.ico"}, "<dir>/empty.ico: is empty, not an icon file"},
      {{"--icon", "<dir>/twice.ico"},
       "<dir>/twice.ico: images 1 and 2 are the same bytes (an icon file holds each image once)"},
  };
  // Each case gets its own workspace, so an output left by one cannot hide or cause a failure in
  // the next.
  for (const auto& c : cases) {
    Workspace w;
    w.dir.write("bad.xml", "<assembly><oops></assembly>");
    w.dir.write("html.xml", "<html/>");
    w.dir.write("good.xml", stub_manifest);
    w.dir.write("empty.ico", "");
    // All three entries name the same image; the refusal reports the first pair it meets.
    w.dir.write("twice.ico", icon_file_naming_one_image(3));
    const std::string root = w.dir.path().string();
    std::vector<std::string> options;
    for (std::string option : c.options) {
      // Only a leading <dir> is replaced, 5 characters long. The path of the temporary directory
      // is known only at run time and so cannot stand in the table.
      if (option.starts_with("<dir>")) option = root + option.substr(5);
      options.push_back(option);
    }
    std::string message = c.message;
    if (message.starts_with("<dir>")) message = root + message.substr(5);
    const testing::ToolRun run = run_pack(w.args(options));
    EXPECT_EQ(run.code, 2) << c.message;
    // 14 is the length of "onefile-pack: ". Only the start is compared, because what follows for a
    // missing file or malformed XML is not written by the test.
    EXPECT_EQ(run.err.substr(0, 14 + message.size()), "onefile-pack: " + message);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Not even a partly written file may be left behind.
    EXPECT_TRUE(w.output_dir_empty()) << c.message;
  }
}

// --version once also took the executable's version when a value followed; a command line that
// still means that must fail, never print the tool's version and write nothing with exit code 0.
TEST(PackResources, VersionAloneIsTheToolsAndAnywhereElseIsAnErrorNamingFileVersion) {
  const testing::ToolRun alone = run_pack({"--version"});
  EXPECT_EQ(alone.code, 0);
  // 13 characters with the blank, after which the version follows; the test leaves that open so
  // that a new release does not break it.
  EXPECT_EQ(alone.out.substr(0, 13), "onefile-pack ");
  EXPECT_EQ(alone.err, "");
  Workspace w;
  // The first three add --version to a command that would otherwise pack, so ignoring it would
  // leave an output. The other two combine it with a single option and must not print the version
  // or the help.
  const std::vector<std::vector<std::string>> misuses = {
      w.args({"--version", "1.2.3"}),
      w.args({"--version", "--product", "X"}),  // the value forgotten: the case that misled
      w.args({"--version=1.2"}),
      {"--version", "-q"},
      {"--help", "--version"},
  };
  for (const auto& args : misuses) {
    const testing::ToolRun run = run_pack(args);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.out, "") << ::testing::PrintToString(args);
    EXPECT_EQ(run.err,
              "onefile-pack: --version takes nothing else and prints this tool's version; the "
              "executable's version is --file-version 1.2.3[.4] (see --help)\n");
    EXPECT_TRUE(w.output_dir_empty());
  }
}

}  // namespace
}  // namespace pack
