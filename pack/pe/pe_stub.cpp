#include "pack/pe/pe_stub.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include "format/locator.h"
#include "pack/pack_error.h"

namespace pack {
namespace {

constexpr uint64_t stub_size_limit = 64 << 20;
// The user part of a 32-bit process's address space: the lowest and the highest 64 KiB of
// the lower 2 GiB are never mapped.
constexpr uint64_t user_space_start_32 = 0x10000;
constexpr uint64_t user_space_end_32 = 0x7FFF0000;
// The blob's section starts on a boundary of the image's own alignments, padded with zeros
// up to it: a damaged stub that claims a huge alignment would have the packer write
// gigabytes of padding. The PE format bounds the file alignment at 64 KiB; linkers use 4 KiB
// sections on both architectures.
constexpr uint32_t max_alignment = 64 << 10;

[[noreturn]] void refuse(const std::string& name, const std::string& reason) {
  throw file_error(name, reason);
}

}  // namespace

bool is_launcher_machine(uint16_t machine) {
  return machine == pe::machine_i386 || machine == pe::machine_amd64;
}

uint64_t find_record(const RandomAccessInput& input, const pe::Headers& headers,
                     const char (&signature)[16], size_t record_size, const std::string& what) {
  const size_t signature_size = sizeof signature;
  int found = 0;
  uint64_t offset = 0;
  for (const pe::SectionHeader& section : headers.sections) {
    if (section.name != ".rdata") continue;
    // Only the part of the raw data that is mapped counts; the rest is file padding.
    const uint32_t mapped = section.virtual_size == 0
                                ? section.size_of_raw_data
                                : std::min(section.virtual_size, section.size_of_raw_data);
    const auto data = input.read_vector(section.pointer_to_raw_data, mapped);
    for (auto at = data.begin();
         (at = std::search(at, data.end(), signature, signature + signature_size)) != data.end();
         ++at) {
      if (size_t(data.end() - at) < record_size) break;
      ++found;
      offset = section.pointer_to_raw_data + uint64_t(at - data.begin());
    }
  }
  if (found == 0) refuse(input.name(), "not a launcher stub (no " + what + " in .rdata)");
  if (found > 1)
    refuse(input.name(),
           "not a launcher stub (the " + what + " occurs " + std::to_string(found) + " times)");
  return offset;
}

uint64_t find_locator(const RandomAccessInput& input, const pe::Headers& headers) {
  return find_record(input, headers, payload::locator_signature, sizeof(payload::Locator),
                     "payload locator");
}

Stub check_stub(std::vector<uint8_t> bytes, const std::string& name) {
  Stub stub{name, std::move(bytes), {}, 0, 0, 0};
  MemoryInput input(stub.bytes, name);
  pe::Headers& h = stub.headers = pe::read_headers(input);
  if (!is_launcher_machine(h.coff.machine))
    refuse(name, pe::machine_phrase(h.coff.machine) +
                     " image; launcher stubs are x86 or x86-64 executables");
  stub.locator_offset = find_locator(input, h);
  const uint8_t* locator = stub.bytes.data() + stub.locator_offset;
  if (get_u32(locator + offsetof(payload::Locator, blob_rva)) != 0 ||
      get_u32(locator + offsetof(payload::Locator, blob_length)) != 0)
    refuse(name, "already holds a payload (pack the plain stub, not a packed executable)");

  if (h.coff.pointer_to_symbol_table != 0)
    refuse(name, "carries a COFF symbol table; link the stub stripped (-s)");
  if (h.directories.size() > pe::directory_certificate &&
      (h.directories[pe::directory_certificate].virtual_address != 0 ||
       h.directories[pe::directory_certificate].size != 0))
    refuse(name,
           "is signed (it has a certificate table); pack the unsigned stub and sign afterwards");
  if (h.end_of_raw_data() != stub.bytes.size())
    refuse(name,
           "has data after its last section (an overlay); use the stub as the linker wrote it");

  // Room for one more section header between the table and the first section's data,
  // and nothing else living there.
  uint64_t first_data = h.optional.size_of_headers;
  for (const pe::SectionHeader& section : h.sections)
    if (section.size_of_raw_data != 0)
      first_data = std::min<uint64_t>(first_data, section.pointer_to_raw_data);
  const uint64_t table_end = h.section_table_end();
  if (table_end + pe::SectionHeader::size > first_data ||
      !std::all_of(stub.bytes.begin() + std::ptrdiff_t(table_end),
                   stub.bytes.begin() + std::ptrdiff_t(table_end + pe::SectionHeader::size),
                   [](uint8_t b) { return b == 0; }))
    refuse(name, "has no room for another section header");

  if (h.optional.section_alignment > max_alignment)
    refuse(name, "not a valid PE file (a section alignment of " +
                     std::to_string(h.optional.section_alignment) + " bytes, beyond 64 KiB)");

  uint64_t image_end = h.optional.size_of_image;
  for (const pe::SectionHeader& section : h.sections)
    image_end =
        std::max<uint64_t>(image_end, uint64_t(section.virtual_address) +
                                          std::max(section.virtual_size, section.size_of_raw_data));
  const uint64_t rva = pe::align_up(image_end, h.optional.section_alignment);
  // The blob starts on a page boundary of the file too: the system's loader can then map
  // the section from the file, where otherwise (Wine's, at least) it reads the whole payload
  // into private memory at every start, the child's and every re-entry's included.
  const uint64_t file_offset = pe::align_up(
      stub.bytes.size(), std::max(h.optional.file_alignment, h.optional.section_alignment));
  if (rva > std::numeric_limits<uint32_t>::max() ||
      file_offset > std::numeric_limits<uint32_t>::max())
    refuse(name, "not a valid PE file (its image is too large)");
  stub.blob_rva = uint32_t(rva);
  stub.blob_file_offset = uint32_t(file_offset);
  return stub;
}

// The system maps the whole image, payload included, as one range of the process's user
// address space: the payload's section follows the stub's last one (check_stub), so
// SizeOfImage covers it. A 32-bit process has 2 GiB less 128 KiB of that space, so no larger
// image can be mapped wherever the loader places it; one a little smaller must still find
// its room between the system's DLLs and the stack, which only a start can tell. A
// large-address-aware image would get more only on 64-bit Windows (or a 32-bit one booted
// for it), and the executable must start on every Windows the stub starts on; so the stub's
// flag does not count. An image of another kind will have a bound of its own here.
uint64_t largest_mappable_image(const pe::Headers& headers) {
  // A 64-bit process has room for any image; what bounds it there is SizeOfImage, a 32-bit
  // field, and the locator's 32-bit payload length.
  if (headers.optional.is_pe32_plus()) return std::numeric_limits<uint32_t>::max();
  return user_space_end_32 - user_space_start_32;
}

PackedSize packed_size(const Stub& stub, uint64_t payload_length) {
  const pe::OptionalHeader& o = stub.headers.optional;
  return {pe::align_up(stub.blob_rva + payload_length, o.section_alignment),
          stub.blob_file_offset + pe::align_up(payload_length, o.file_alignment)};
}

void check_packed_size(const Stub& stub, uint64_t payload_length, const std::string& output,
                       bool more_to_come) {
  const uint64_t limit = largest_mappable_image(stub.headers);
  const PackedSize size = packed_size(stub, payload_length);
  // The section's place and size in the file are 32-bit fields too.
  if (size.image <= limit && size.file <= std::numeric_limits<uint32_t>::max()) return;
  const std::string at_least = more_to_come ? "at least " : "";
  throw file_error(
      output, "its image would take " + at_least + std::to_string(size.image) +
                  " bytes (the payload " + at_least + std::to_string(payload_length) +
                  " of them), more than the " + std::to_string(limit) +
                  (stub.headers.optional.is_pe32_plus() ? " an image's 32-bit size can hold"
                                                        : " a 32-bit Windows process can map"));
}

Stub load_stub(const std::string& path) {
  return check_stub(read_whole_file(path, stub_size_limit), path);
}

PackedExeWriter::PackedExeWriter(const Stub& stub, SeekableSink& out, std::string output)
    : stub_(stub), out_(out), output_(std::move(output)) {
  out.write(stub.bytes);
  const std::vector<uint8_t> padding(stub.blob_file_offset - stub.bytes.size());
  out.write(padding);
}

void PackedExeWriter::write(const uint8_t* data, size_t length) {
  check_packed_size(stub_, blob_length_ + length, output_, true);
  out_.write(data, length);
  blob_checksum_.add(stub_.blob_file_offset + blob_length_, data, length);
  blob_length_ += length;
}

uint32_t PackedExeWriter::append_after_blob(const std::vector<uint8_t>& data) {
  if (!locator_length_) locator_length_ = blob_length_;
  const std::vector<uint8_t> padding(size_t((8 - blob_length_ % 8) % 8));
  write(padding);
  const uint32_t rva = uint32_t(stub_.blob_rva + blob_length_);
  write(data);
  return rva;
}

void PackedExeWriter::patch_stub(uint64_t offset, std::vector<uint8_t> bytes) {
  stub_patches_.emplace_back(offset, std::move(bytes));
}

uint64_t PackedExeWriter::finish() {
  const pe::Headers& h = stub_.headers;
  check_packed_size(stub_, blob_length_, output_, false);
  const PackedSize size = packed_size(stub_, blob_length_);
  const uint64_t raw_size = size.file - stub_.blob_file_offset;
  const uint64_t image_size = size.image;
  const std::vector<uint8_t> padding(size_t(raw_size - blob_length_));
  out_.write(padding);

  std::vector<uint8_t> head = stub_.bytes;
  const pe::SectionHeader section{
      payload_section_name,   uint32_t(blob_length_),
      stub_.blob_rva,         uint32_t(raw_size),
      stub_.blob_file_offset, pe::section_initialized_data | pe::section_memory_read};
  section.encode(&head[h.section_table_end()]);
  put_u16(&head[h.coff_offset + pe::CoffHeader::number_of_sections_offset],
          uint16_t(h.sections.size() + 1));
  uint8_t* optional = &head[h.optional_offset];
  put_u32(optional + pe::OptionalHeader::size_of_image_offset, uint32_t(image_size));
  put_u32(optional + pe::OptionalHeader::size_of_initialized_data_offset,
          uint32_t(h.optional.size_of_initialized_data + raw_size));
  put_u32(optional + pe::OptionalHeader::checksum_offset, 0);
  uint8_t* locator = &head[stub_.locator_offset];
  put_u32(locator + offsetof(payload::Locator, blob_rva), stub_.blob_rva);
  put_u32(locator + offsetof(payload::Locator, blob_length),
          uint32_t(locator_length_.value_or(blob_length_)));
  for (const auto& [offset, bytes] : stub_patches_)
    std::copy(bytes.begin(), bytes.end(), head.begin() + std::ptrdiff_t(offset));

  const uint64_t file_length = size.file;
  pe::Checksum checksum = blob_checksum_;
  checksum.add(0, head.data(), head.size());
  put_u32(optional + pe::OptionalHeader::checksum_offset, checksum.value(file_length));
  out_.write_at(0, head.data(), head.size());
  return file_length;
}

}  // namespace pack
