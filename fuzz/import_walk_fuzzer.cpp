// The launcher's import walk (launcher/missing_dll.h) over DLLs the fuzzer damages: the
// program DLL imports lib.dll, whose image is fuzzed; it imports kernel32.dll, an API set
// name, deeper.dll (the same damaged image again) and itself, so that the walk reads the
// damaged tables twice and meets a cycle. Checked: every image, however damaged, ends the
// walk with one terminated sentence or none, never a crash, a hang or a read out of bounds
// (the sanitizers watch the reader's buffers and the fake's files).
//
// Input: a selector byte (bit 0: x86-64 rather than x86, for the image and the launcher),
// then patches until the input ends, as fuzz_pe_image takes them: a 16-bit little-endian
// offset into the image, a length byte and that many bytes written there.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics/fatal.h"
#include "fuzz/fuzz_process.h"
#include "launcher/missing_dll.h"
#include "pack/byte_io.h"
#include "tests/fake/fake_system.h"
#include "tests/unit/pack/pe_builder.h"

namespace {

const std::u16string unpack = u"C:\\T\\onefile_1_000001_AAAAAAAAAAA";

std::string image_of(bool x64, const std::vector<std::string>& imports) {
  pack::testing::PeSpec spec;
  if (x64) spec.x64();
  spec.dll = true;
  spec.locator = pack::testing::PeSpec::Locator::none;
  spec.imports = imports;
  const std::vector<uint8_t> image = pack::testing::build_pe(spec);
  return std::string(image.begin(), image.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool x64 = data[0] & 1;
  static const std::string bases[2] = {
      image_of(false,
               {"kernel32.dll", "api-ms-win-core-synch-l1-2-0.dll", "deeper.dll", "lib.dll"}),
      image_of(true,
               {"kernel32.dll", "api-ms-win-core-synch-l1-2-0.dll", "deeper.dll", "lib.dll"})};
  std::string image = bases[x64 ? 1 : 0];
  for (size_t at = 1; at + 3 <= size;) {
    const size_t offset = pack::get_u16(data + at);
    const size_t length = data[at + 2];
    at += 3;
    for (size_t i = 0; i < length && at < size; ++i, ++at) {
      if (offset + i < image.size()) image[offset + i] = static_cast<char>(data[at]);
    }
  }

  fuzz::ProcessLifetime lifetime;
  fake::World& w = fake::world();
  w.machine = x64 ? 0x8664 : 0x014C;
  w.directories.insert(unpack);
  w.files[unpack + u"\\app.dll"] = image_of(x64, {"lib.dll"});
  w.files[unpack + u"\\lib.dll"] = image;
  w.files[unpack + u"\\deeper.dll"] = image;
  diagnostics::Reason reason;
  launcher::explain_load_failure(reason, (unpack + u"\\app.dll").c_str(), unpack.c_str());
  if (reason.length >= diagnostics::reason_capacity || reason.text[reason.length] != 0) {
    std::abort();
  }
  for (size_t i = 0; i < reason.length; ++i) {
    if (reason.text[i] == 0) std::abort();
  }
  return 0;
}
