// --unpack-dir: the runtime spec from which a packed executable derives its unpack directory,
// checked here and written into the stub's spec slot in place of the built-in one.
#pragma once

#include <optional>
#include <string>

#include "pack/pe/pe_stub.h"

namespace pack {

// Why the launcher would fail on this spec, or why it would be unsafe for a directory that is
// removed after every run; nothing when it is fit. `spec` is the option's UTF-8 text.
std::optional<std::string> unpack_dir_spec_problem(const std::string& spec);

// Writes a spec that passed the check into the stub's slot (a PackError for a stub without
// one). The rest of the slot is zero-filled.
void set_unpack_dir_spec(Stub& stub, const std::string& spec);

}  // namespace pack
