// Puts a payload blob into a copy of the launcher stub, with no compiler or linker: a new
// read-only section ".onefile" after the last one holds the blob, and the locator record in
// the stub's .rdata gets the blob's address and length. The file ends with that section (no
// overlay), so a later Authenticode signature covers the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pack/byte_io.h"
#include "pack/pe/pe_checksum.h"
#include "pack/pe/pe_image.h"

namespace pack {

constexpr char payload_section_name[] = ".onefile";

// A stub checked to be a launcher stub that has never been packed.
struct Stub {
  std::string name;
  std::vector<uint8_t> bytes;
  pe::Headers headers;
  uint64_t locator_offset;  // file offset of the locator record
  uint32_t blob_rva;        // where the new section will be mapped
  uint32_t blob_file_offset;
};

// The machines this packer has stubs for: x86 and x86-64.
bool is_launcher_machine(uint16_t machine);

Stub check_stub(std::vector<uint8_t> bytes, const std::string& name);
Stub load_stub(const std::string& path);

// The largest image (SizeOfImage) that a process can map for a stub of this kind.
uint64_t largest_mappable_image(const pe::Headers& headers);

// The stub's image with a payload of `payload_length` bytes: its SizeOfImage and its file.
struct PackedSize {
  uint64_t image;
  uint64_t file;
};
PackedSize packed_size(const Stub& stub, uint64_t payload_length);

// A PackError naming `output` when the stub with a payload of `payload_length` bytes would
// be an image larger than a process can map; `more_to_come` says the payload is not yet
// complete, so that the message says "at least".
void check_packed_size(const Stub& stub, uint64_t payload_length, const std::string& output,
                       bool more_to_come);

// The file offset of the locator record in an image's .rdata; a PackError unless its
// signature occurs there exactly once.
uint64_t find_locator(const RandomAccessInput& input, const pe::Headers& headers);

// The file offset of a record of record_size bytes that starts with signature in an image's
// .rdata; a PackError naming `what` unless it occurs there exactly once.
uint64_t find_record(const RandomAccessInput& input, const pe::Headers& headers,
                     const char (&signature)[16], size_t record_size, const std::string& what);

// Writes the packed executable: the stub, then the blob as it streams in, then, in
// finish(), the headers and the locator patched and the checksum computed. A blob that
// would make the image too large to map is refused (naming `output`) before the write that
// would pass the bound.
class PackedExeWriter : public ByteSink {
 public:
  PackedExeWriter(const Stub& stub, SeekableSink& out, std::string output);
  using ByteSink::write;
  void write(const uint8_t* data, size_t length) override;  // blob bytes
  // Data of the section after the blob (the cache index), which the locator's length leaves
  // out: at an 8-byte boundary after what was written so far. Returns its RVA.
  uint32_t append_after_blob(const std::vector<uint8_t>& data);
  // Bytes that finish() writes over the stub's at this file offset of its headers or
  // sections (a record that is known only once the blob is written).
  void patch_stub(uint64_t offset, std::vector<uint8_t> bytes);
  uint64_t finish();  // the file's length

 private:
  const Stub& stub_;
  SeekableSink& out_;
  std::string output_;
  uint64_t blob_length_ = 0;                // everything in the section
  std::optional<uint64_t> locator_length_;  // the blob alone, once data follows it
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> stub_patches_;
  pe::Checksum blob_checksum_;
};

}  // namespace pack
