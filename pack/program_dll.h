// The program DLL is what the launcher loads and calls: it must be a 32-bit PE DLL that
// exports `run_code` under exactly that name. A __stdcall function comes out of the linker
// decorated ("run_code@12") unless told otherwise, so that case gets its own advice.
#pragma once

#include <string>
#include <vector>

#include "pack/byte_io.h"

namespace pack {

// A PackError naming the input unless it is such a DLL.
void check_program_dll(const RandomAccessInput& input);

// The names in the export directory of a PE32 image (empty when it has none).
std::vector<std::string> exported_names(const RandomAccessInput& input);

}  // namespace pack
