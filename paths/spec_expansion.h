// The runtime spec language: path templates with {NAME} tokens whose values are known only
// at run time, expanded reproducibly in the parent and in the child that inherits its
// environment.
#pragma once

#include <cstddef>

#include "format/spec_language.h"
#include "format/spec_slot.h"

namespace paths {

// The built-in unpack directory spec; an executable may carry another (configured_unpack_spec).
inline constexpr const char16_t* unpack_directory_spec = payload::built_in_spec_slot.spec;
inline constexpr const char16_t* home_spec = u"{HOME}";

// The unpack directory spec this executable carries, copied into spec (of
// payload::spec_slot_capacity units) and returned: the slot's text, the built-in spec in a
// stub that was packed without another. A slot without a terminated text ends the process
// through the runtime's abort (the packing tool never writes one).
const char16_t* configured_unpack_spec(char16_t* spec);

// Where the expansion gets the executable's path as the system started it, whose directory
// {PROGRAM_DIR} gives; asked only when a spec holds that token, with its context.
struct OwnPathSource {
  const char16_t* (*read)(void* context);
  void* context;
};

// Room for a per-run value: the longest form (19 digits), or a process id with its sign, and
// the terminator.
constexpr size_t run_value_capacity = 24;

// Where the expansion gets the values of the per-run tokens (the table's per_run kind), which
// must be the same in a run's parent and child: the value into `value`, false when it cannot
// be had. Asked each time a spec holds such a token, with its context.
struct RunValueSource {
  bool (*read)(void* context, spec_language::Token token, char16_t (&value)[run_value_capacity]);
  void* context;
};

// Expands spec into output (capacity units, terminator included). False when literal text
// does not fit or a token is unknown or cannot be had; a token value that does not fit ends
// the process. The output is NUL-terminated in every case.
bool expand_runtime_spec(char16_t* output, const char16_t* spec, size_t capacity,
                         OwnPathSource own_path, RunValueSource run_values);

// The {HOME} value into output: the user's profile directory without trailing backslashes.
// False when the system has none; aborts when it does not fit.
bool home_directory(char16_t* output, size_t capacity);

}  // namespace paths
