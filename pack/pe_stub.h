// Puts a payload blob into a copy of the launcher stub, with no compiler or linker: a new
// read-only section ".onefile" after the last one holds the blob, and the locator record in
// the stub's .rdata gets the blob's address and length. The file ends with that section (no
// overlay), so a later Authenticode signature covers the payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/byte_io.h"
#include "pack/pe_checksum.h"
#include "pack/pe_image.h"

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

// The file offset of the locator record in an image's .rdata; a PackError unless its
// signature occurs there exactly once.
uint64_t find_locator(const RandomAccessInput& input, const pe::Headers& headers);

// The file offset of a record of record_size bytes that starts with signature in an image's
// .rdata; a PackError naming `what` unless it occurs there exactly once.
uint64_t find_record(const RandomAccessInput& input, const pe::Headers& headers,
                     const char (&signature)[16], size_t record_size, const std::string& what);

// Writes the packed executable: the stub, then the blob as it streams in, then, in
// finish(), the headers and the locator patched and the checksum computed.
class PackedExeWriter : public ByteSink {
 public:
  PackedExeWriter(const Stub& stub, SeekableSink& out);
  using ByteSink::write;
  void write(const uint8_t* data, size_t length) override;  // blob bytes
  uint64_t finish();                                        // the file's length

 private:
  const Stub& stub_;
  SeekableSink& out_;
  uint64_t blob_length_ = 0;
  pe::Checksum blob_checksum_;
};

}  // namespace pack
