// The runtime spec language: path templates with {NAME} tokens whose values are known only
// at run time, expanded reproducibly in the parent and in the child that inherits its
// environment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/spec_slot.h"

namespace paths {

// The built-in unpack directory spec; an executable may carry another (configured_unpack_spec).
inline constexpr const char16_t* unpack_directory_spec = payload::built_in_spec_slot.spec;
inline constexpr const char16_t* home_spec = u"{HOME}";
constexpr size_t unpack_directory_capacity = 4096;

// The unpack directory spec this executable carries: the slot's text, the built-in spec in a
// stub that was packed without another. A slot without a terminated text ends the process
// through the runtime's abort (the packing tool never writes one).
const char16_t* configured_unpack_spec();

// The process-wide unpack directory: filled by the expansion, then made absolute and fixed.
char16_t* unpack_directory();

// Expands spec into output (capacity units, terminator included). False when literal text
// does not fit or a token is unknown or cannot be had; a token value that does not fit ends
// the process. The output is NUL-terminated in every case.
bool expand_runtime_spec(char16_t* output, const char16_t* spec, size_t capacity);

// Appends the path of the shell folder csidl; false (buffer unchanged) when the system has
// none; aborts when it does not fit.
bool append_shell_folder(char16_t* buffer, int csidl, size_t capacity);

// Replaces the unpack directory by its absolute form; aborts on failure.
void normalize_unpack_directory();

// The {RANDOM} text of 8 bytes of the system's generator: 11 base64url characters (output
// gets 12 units with the terminator).
void random_text_from_bytes(const uint8_t bytes[8], char16_t output[12]);

// For the tests, which run many launcher lifetimes in one process: empties the unpack
// directory.
void reset_unpack_directory_for_tests();

}  // namespace paths
