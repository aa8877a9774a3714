// The three records of the image that the packing tool writes into a copy of the stub, and
// their readers: where the payload lies, the unpack directory spec and the cache's. They are data
// of the image, not system calls; the packer finds them by their layout (format/).
#include "platform/system.h"

#include <windows.h>

#include <cstddef>

#include "format/cache_record.h"
#include "format/locator.h"
#include "format/spec_slot.h"

// The locator that the packing tool fills in. volatile: the compiler must read what the
// packed image holds, not the zeros it was built with. constinit: the record is data in the
// image, never written by code at start-up.
extern "C" __attribute__((
    used, section(".rdata"))) constinit const volatile payload::Locator onefile_payload_locator =
    payload::unpacked_locator();

// The unpack directory spec slot, which the packing tool may overwrite; volatile for the same
// reason.
extern "C" __attribute__((
    used,
    section(".rdata"))) constinit const volatile payload::SpecSlot onefile_unpack_directory_spec =
    payload::built_in_spec_slot;

// The cache record, empty (no cache) unless the packing tool fills it in; volatile likewise.
extern "C" __attribute__((
    used, section(".rdata"))) constinit const volatile payload::CacheRecord onefile_cache_record =
    payload::empty_cache_record();

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace sys {

Blob attached_payload() {
  const uint32_t rva = onefile_payload_locator.blob_rva;
  const uint32_t length = onefile_payload_locator.blob_length;
  if (rva == 0) return {nullptr, 0};
  return {reinterpret_cast<const uint8_t*>(&__ImageBase) + rva, length};
}

uint16_t image_machine() {
#if defined(__x86_64__)
  return IMAGE_FILE_MACHINE_AMD64;
#else
  return IMAGE_FILE_MACHINE_I386;
#endif
}

bool unpack_directory_spec_slot(char16_t* spec) {
  // A copy without volatile, read once; the slot must hold its terminator.
  for (size_t i = 0; i < payload::spec_slot_capacity; ++i) {
    spec[i] = onefile_unpack_directory_spec.spec[i];
    if (spec[i] == 0) return true;
  }
  return false;
}

bool attached_cache_record(payload::CacheRecord* copy) {
  // A copy without volatile, read once, byte by byte.
  const volatile uint8_t* from = reinterpret_cast<const volatile uint8_t*>(&onefile_cache_record);
  uint8_t* to = reinterpret_cast<uint8_t*>(copy);
  for (size_t i = 0; i < sizeof(payload::CacheRecord); ++i) to[i] = from[i];
  return (copy->flags & payload::cache_flag_on) != 0;
}

Blob image_data(uint32_t rva, uint32_t length) {
  if (rva == 0) return {nullptr, 0};
  return {reinterpret_cast<const uint8_t*>(&__ImageBase) + rva, length};
}

}  // namespace sys
