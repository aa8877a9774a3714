// The payload inside the executable: a new section after the last, the locator filled in,
// the image's sizes and checksum right, and the stubs that must be refused.
#include "pack/pe/pe_stub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack/archive/packed_exe.h"
#include "pack/pack_error.h"
#include "pack/pe/pe_image.h"
#include "pe_builder.h"

namespace pack {
namespace {

using testing::PeSpec;

std::vector<uint8_t> pack_into(const std::vector<uint8_t>& stub_bytes,
                               const std::vector<uint8_t>& blob) {
  const Stub stub = check_stub(stub_bytes, "stub.exe");
  MemorySink out;
  PackedExeWriter writer(stub, out, "packed.exe");
  writer.write(blob);
  const uint64_t length = writer.finish();
  EXPECT_EQ(length, out.bytes.size());
  return out.bytes;
}

// Both launcher stubs: the PE32 one of x86 and the PE32+ one of x86-64, whose optional
// header is longer and whose data directories lie elsewhere.
const struct {
  const char* what;
  std::vector<uint8_t> (*build)();
} stubs[] = {{"x86", testing::build_stub}, {"x86-64", testing::build_stub_x64}};

TEST(PackedExe, AddsAReadOnlySectionAfterTheLastAndFillsTheLocator) {
  for (const auto& kind : stubs) {
    SCOPED_TRACE(kind.what);
    const auto stub_bytes = kind.build();
    const pe::Headers before = pe::read_headers(MemoryInput(stub_bytes, "stub"));
    for (size_t blob_size : {size_t(1), size_t(0x200), size_t(0x201), size_t(70001)}) {
      std::vector<uint8_t> blob(blob_size);
      for (size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(i * 31 + 7);
      const auto packed = pack_into(stub_bytes, blob);
      const MemoryInput input(packed, "packed");
      const pe::Headers after = pe::read_headers(input);

      ASSERT_EQ(after.sections.size(), before.sections.size() + 1);
      const pe::SectionHeader& last = before.sections.back();
      const pe::SectionHeader& added = after.sections.back();
      EXPECT_EQ(added.name, ".onefile");
      EXPECT_EQ(added.characteristics, 0x40000040u);
      EXPECT_EQ(added.virtual_size, blob_size);
      EXPECT_EQ(added.virtual_address,
                pe::align_up(last.virtual_address + last.virtual_size, 0x1000));
      EXPECT_EQ(added.pointer_to_raw_data, pe::align_up(stub_bytes.size(), 0x1000))
          << "the blob begins on a page of the file, so that it can be mapped";
      EXPECT_EQ(added.size_of_raw_data, pe::align_up(blob_size, 0x200));
      EXPECT_EQ(packed.size(), added.raw_end()) << "nothing after the last section";
      EXPECT_EQ(after.optional.size_of_image,
                pe::align_up(added.virtual_address + blob_size, 0x1000));
      EXPECT_EQ(after.optional.size_of_initialized_data,
                before.optional.size_of_initialized_data + added.size_of_raw_data);
      EXPECT_EQ(after.optional.checksum, testing::reference_checksum(packed));

      const BlobLocation location = locate_blob(input);
      EXPECT_EQ(location.offset, added.pointer_to_raw_data);
      EXPECT_EQ(location.length, blob_size);
      EXPECT_TRUE(std::equal(blob.begin(), blob.end(), packed.begin() + long(location.offset)));
      EXPECT_EQ(after.coff.machine, before.coff.machine);
      EXPECT_EQ(after.optional.magic, before.optional.magic);
      EXPECT_EQ(after.directories.size(), before.directories.size());
    }
  }
}

TEST(PackedExe, ChangesNothingElseOfTheStub) {
  for (const auto& kind : stubs) {
    SCOPED_TRACE(kind.what);
    const auto stub_bytes = kind.build();
    const auto packed = pack_into(stub_bytes, std::vector<uint8_t>(100, 0xAB));
    const pe::Headers h = pe::read_headers(MemoryInput(stub_bytes, "stub"));
    const uint64_t locator = find_locator(MemoryInput(stub_bytes, "stub"), h);
    std::vector<std::pair<uint64_t, uint64_t>> patched = {
        {h.coff_offset + 2, 2},      {h.optional_offset + 8, 4},  {h.optional_offset + 56, 4},
        {h.optional_offset + 64, 4}, {h.section_table_end(), 40}, {locator + 16, 8}};
    for (size_t i = 0; i < stub_bytes.size(); ++i) {
      const bool is_patched = std::any_of(patched.begin(), patched.end(), [&](auto range) {
        return i >= range.first && i < range.first + range.second;
      });
      if (!is_patched) {
        ASSERT_EQ(packed[i], stub_bytes[i]) << "offset " << i;
      }
    }
  }
}

// The synthetic stub with SizeOfImage set, so that its payload starts there.
std::vector<uint8_t> stub_with_image_size(uint32_t size_of_image) {
  std::vector<uint8_t> bytes = testing::build_stub();
  const pe::Headers h = pe::read_headers(MemoryInput(bytes, "stub"));
  put_u32(&bytes[h.optional_offset + pe::OptionalHeader::size_of_image_offset], size_of_image);
  return bytes;
}

constexpr uint64_t mappable = 0x7FFE0000;  // 2 GiB less the 64 KiB at either end

TEST(PackedExe, TheImageTakesAtMostWhatA32BitProcessCanMap) {
  const Stub stub = check_stub(testing::build_stub(), "stub.exe");
  EXPECT_EQ(largest_mappable_image(stub.headers), mappable);
  // A 64-bit process has room for any image: SizeOfImage, a 32-bit field, is the bound.
  EXPECT_EQ(largest_mappable_image(check_stub(testing::build_stub_x64(), "x64.exe").headers),
            0xFFFFFFFFu);
  const uint64_t room = mappable - stub.blob_rva;  // the payload that fills it exactly
  const struct {
    const char* row;
    uint64_t payload;
    bool more_to_come;
    std::string refusal;  // empty: taken
  } cases[] = {
      {"one less", room - 1, false, ""},
      {"exact", room, false, ""},
      {"one more", room + 1, false,
       "out.exe: its image would take 2147356672 bytes (the payload " + std::to_string(room + 1) +
           " of them), more than the 2147352576 a 32-bit Windows process can map"},
      {"one more, while it streams", room + 1, true,
       "out.exe: its image would take at least 2147356672 bytes (the payload at least " +
           std::to_string(room + 1) +
           " of them), more than the 2147352576 a 32-bit Windows process can map"},
      {"past 4 GiB", uint64_t(1) << 32, false,
       "out.exe: its image would take " + std::to_string(stub.blob_rva + (uint64_t(1) << 32)) +
           " bytes (the payload 4294967296 of them), more than the 2147352576 a 32-bit Windows "
           "process can map"},
  };
  for (const auto& c : cases) {
    std::string refusal;
    try {
      check_packed_size(stub, c.payload, "out.exe", c.more_to_come);
    } catch (const PackError& error) {
      refusal = error.what();
    }
    EXPECT_EQ(refusal, c.refusal) << c.row;
  }
  EXPECT_EQ(packed_size(stub, room).image, mappable);
}

TEST(PackedExe, AStreamingPayloadStopsBeforeTheWriteThatPassesTheBound) {
  // A stub whose image already takes all but two pages.
  const Stub stub = check_stub(stub_with_image_size(uint32_t(mappable - 0x2000)), "stub.exe");
  MemorySink out;
  PackedExeWriter writer(stub, out, "out.exe");
  writer.write(std::vector<uint8_t>(0x1800, 1));
  const size_t written = out.bytes.size();
  EXPECT_THROW(writer.write(std::vector<uint8_t>(0x801, 2)), PackError);
  EXPECT_EQ(out.bytes.size(), written) << "nothing of the refused write";
  writer.write(std::vector<uint8_t>(0x800, 3));  // what still fits
  EXPECT_EQ(writer.finish(), out.bytes.size());
}

TEST(PackedExe, RefusesStubsItCannotPackSafely) {
  struct Case {
    const char* what;
    PeSpec spec;
    const char* reason;
  };
  auto spec = [](auto change) {
    PeSpec s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"no locator", spec([](PeSpec& s) { s.locator = PeSpec::Locator::none; }),
       "not a launcher stub"},
      {"two locators", spec([](PeSpec& s) { s.locator = PeSpec::Locator::twice; }),
       "occurs 2 times"},
      {"packed before", spec([](PeSpec& s) { s.locator = PeSpec::Locator::packed; }),
       "already holds a payload"},
      {"overlay", spec([](PeSpec& s) {
         s.overlay = {1, 2, 3};
       }),
       "overlay"},
      {"symbol table", spec([](PeSpec& s) { s.symbol_table = 0x400; }), "COFF symbol table"},
      {"signed", spec([](PeSpec& s) { s.signed_image = true; }), "is signed"},
      {"no header room", spec([](PeSpec& s) { s.spare_header_bytes = 32; }),
       "no room for another section header"},
      {"PE32+ header on x86", spec([](PeSpec& s) { s.optional_magic = 0x020B; }),
       "not a valid PE file (a PE32+ optional header for an x86 image)"},
      {"PE32 header on x86-64", spec([](PeSpec& s) { s.machine = 0x8664; }),
       "not a valid PE file (a PE32 optional header for an x86-64 image)"},
      {"unknown optional header", spec([](PeSpec& s) { s.optional_magic = 0x0107; }),
       "not a valid PE file (unknown optional header)"},
      {"ARM", spec([](PeSpec& s) { s.machine = 0x01C4; }),
       "an ARM image; launcher stubs are x86 or x86-64 executables"},
      {"ARM64", spec([](PeSpec& s) { s.x64().machine = 0xAA64; }),
       "an ARM64 image; launcher stubs are x86 or x86-64 executables"},
      {"unknown machine", spec([](PeSpec& s) { s.machine = 0x9041; }),
       "a machine 0x9041 image; launcher stubs are x86 or x86-64 executables"},
      {"x86-64 without header room", spec([](PeSpec& s) { s.x64().spare_header_bytes = 32; }),
       "no room for another section header"},
      {"x86-64 signed", spec([](PeSpec& s) { s.x64().signed_image = true; }), "is signed"},
      // One more than the bound, and far beyond it: the blob would follow gigabytes of padding.
      {"section alignment 128 KiB", spec([](PeSpec& s) { s.section_alignment_field = 0x20000; }),
       "a section alignment of 131072 bytes, beyond 64 KiB"},
      {"x86-64, section alignment 2 GiB",
       spec([](PeSpec& s) { s.x64().section_alignment_field = 0x80000000; }),
       "a section alignment of 2147483648 bytes, beyond 64 KiB"},
  };
  for (const Case& c : cases) {
    try {
      check_stub(testing::build_pe(c.spec), "stub.exe");
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const PackError& error) {
      const std::string message = error.what();
      EXPECT_TRUE(message.starts_with("stub.exe: ")) << c.what << ": " << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << c.what << ": " << message;
    }
  }
}

TEST(PackedExe, TakesSectionAlignmentsUpTo64KiB) {
  for (const uint32_t alignment : {0x1000u, 0x10000u}) {
    PeSpec spec;
    spec.section_alignment_field = alignment;
    const Stub stub = check_stub(testing::build_pe(spec), "stub.exe");
    EXPECT_EQ(stub.blob_file_offset % alignment, 0u) << alignment;
  }
}

TEST(PackedExe, RefusesTruncatedAndForeignFiles) {
  const auto stub = testing::build_stub();
  for (size_t length : {size_t(0), size_t(0x3F), size_t(0x100), stub.size() - 1}) {
    EXPECT_THROW(
        check_stub(std::vector<uint8_t>(stub.begin(), stub.begin() + long(length)), "cut.exe"),
        PackError)
        << length;
  }
  EXPECT_THROW(check_stub(std::vector<uint8_t>(4096, 'M'), "text.exe"), PackError);
}

TEST(PackedExe, LocateBlobRefusesAStubNeverPacked) {
  const auto stub = testing::build_stub();
  EXPECT_THROW(locate_blob(MemoryInput(stub, "stub.exe")), PackError);
}

}  // namespace
}  // namespace pack
