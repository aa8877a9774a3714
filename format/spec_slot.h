// The unpack directory spec slot: a fixed-size record in the launcher stub's read-only data
// that holds the runtime spec from which every start derives its unpack directory.
//
// The stub is built with the built-in spec in the slot. The packing tool finds the slot by
// its signature in the stub's .rdata, like the payload locator, and writes the builder's
// spec over it (--unpack-dir); without that option the slot, and so the output, stays as the
// stub has it. Both sides include this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace payload {

constexpr char spec_slot_signature[16] = {'V', 'O', 'R', 'L', 'E', 'X', '-', 'U',
                                          'N', 'P', 'A', 'C', 'K', 'D', 'I', 'R'};

// Code units, the terminator included: a spec holds at most 255 units of text.
constexpr size_t spec_slot_capacity = 256;

struct SpecSlot {
  char signature[16];
  char16_t spec[spec_slot_capacity];  // UTF-16LE, NUL-terminated, zero-filled behind the text
};
static_assert(sizeof(SpecSlot) == 16 + 2 * spec_slot_capacity,
              "the packing tool writes this record by offset");

// The slot holding a spec of at most spec_slot_capacity - 1 units, zero-filled behind it.
constexpr SpecSlot spec_slot_holding(const char16_t* spec) {
  SpecSlot slot = {};
  for (int i = 0; i < 16; ++i) slot.signature[i] = spec_slot_signature[i];
  for (size_t i = 0; spec[i] != 0 && i + 1 < spec_slot_capacity; ++i) slot.spec[i] = spec[i];
  return slot;
}

// What the stub is built with: the built-in spec, below the user's temporary directory.
inline constexpr SpecSlot built_in_spec_slot =
    spec_slot_holding(u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}");

}  // namespace payload
