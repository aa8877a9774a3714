// The packer's readers and writer of PE images, PE32 and PE32+, on images the fuzzer damages:
// the headers, the program DLL's checks (machine, exports), the import tables, the stub's
// checks, and a stub that passes them packed with a blob. Checked: a damaged image ends as a
// PackError, never as a crash or a read out of bounds; a stub that is taken packs into an
// image that reads back with one more section, the blob where the locator says, the machine
// and optional header kept and the checksum right.
//
// Input: a selector byte (bit 0: x86-64 rather than x86; bit 1: a stub rather than a program
// DLL), then patches until the input ends: a 16-bit little-endian offset into the image, a
// length byte and that many bytes written there. Patches start from an image that passes
// every check, so that the fuzzer reaches the deep paths at once.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pack/archive/packed_exe.h"
#include "pack/byte_io.h"
#include "pack/pack_error.h"
#include "pack/pe/imports.h"
#include "pack/pe/pe_checksum.h"
#include "pack/pe/pe_image.h"
#include "pack/pe/pe_stub.h"
#include "pack/pe/program_dll.h"
#include "tests/unit/pack/pe_builder.h"

namespace {

using namespace pack;

std::vector<uint8_t> base_image(bool x64, bool stub) {
  testing::PeSpec spec;
  if (x64) spec.x64();
  if (stub) {
    spec.spec_slot = true;
  } else {
    spec.dll = true;
    spec.locator = testing::PeSpec::Locator::none;
    spec.exports = {"init", "run_code"};
    spec.imports = {"kernel32.dll", "helper.dll"};
    spec.delay_imports = {"late.dll"};
  }
  return testing::build_pe(spec);
}

void apply_patches(std::vector<uint8_t>& image, const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at + 3 <= size) {
    const size_t offset = get_u16(data + at);
    const size_t length = data[at + 2];
    at += 3;
    for (size_t i = 0; i < length && at < size; ++i, ++at)
      if (offset + i < image.size()) image[offset + i] = data[at];
  }
}

void program_dll(const std::vector<uint8_t>& image) {
  const MemoryInput input(image, "fuzzed.dll");
  try {
    check_program_dll(input);
  } catch (const PackError&) {
  }
  try {
    imported_dlls(input);
  } catch (const PackError&) {
  }
  try {
    loading_machine(input, pe::read_headers(input));
  } catch (const PackError&) {
  }
}

void stub(const std::vector<uint8_t>& image) {
  Stub checked;
  try {
    checked = check_stub(image, "fuzzed.exe");
  } catch (const PackError&) {
    return;
  }
  const std::vector<uint8_t> blob = {1, 2, 3, 4, 5, 6, 7};
  MemorySink out;
  uint64_t length;
  try {
    PackedExeWriter writer(checked, out, "packed.exe");
    writer.write(blob);
    length = writer.finish();
  } catch (const PackError&) {
    return;  // a payload too large for the image's 32-bit sizes
  }
  if (length != out.bytes.size()) std::abort();
  const MemoryInput packed(out.bytes, "packed.exe");
  const pe::Headers before = checked.headers;
  const pe::Headers after = pe::read_headers(packed);
  if (after.sections.size() != before.sections.size() + 1) std::abort();
  if (after.coff.machine != before.coff.machine || after.optional.magic != before.optional.magic)
    std::abort();
  const BlobLocation location = locate_blob(packed);
  if (location.length != blob.size() ||
      !std::equal(blob.begin(), blob.end(), out.bytes.begin() + long(location.offset)))
    std::abort();
  pe::Checksum sum;
  std::vector<uint8_t> without = out.bytes;
  put_u32(&without[after.optional_offset + pe::OptionalHeader::checksum_offset], 0);
  sum.add(0, without.data(), without.size());
  if (sum.value(without.size()) != after.optional.checksum) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool x64 = data[0] & 1, is_stub = data[0] & 2;
  static const std::vector<uint8_t> bases[4] = {base_image(false, false), base_image(true, false),
                                                base_image(false, true), base_image(true, true)};
  std::vector<uint8_t> image = bases[(is_stub ? 2 : 0) + (x64 ? 1 : 0)];
  apply_patches(image, data + 1, size - 1);
  if (is_stub)
    stub(image);
  else
    program_dll(image);
  return 0;
}
