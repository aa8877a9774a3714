// The program DLL is what the launcher loads and calls: it must be an x86 or x86-64 PE DLL
// that exports `run_code` under exactly that name. Its machine chooses the stub, since a DLL
// loads only into a process of its own architecture. A 32-bit __stdcall function comes out
// of the linker decorated ("run_code@12") unless told otherwise, so that case gets its own
// advice.
#pragma once

#include <string>
#include <vector>

#include "pack/byte_io.h"
#include "pack/pe/pe_image.h"

namespace pack {

// The DLL's machine (pe::machine_i386 or pe::machine_amd64); a PackError naming the input
// unless it is such a DLL.
uint16_t check_program_dll(const RandomAccessInput& input);

// The machine a process needs to load the image: its header's, but ARM64EC for an image whose
// header says x86-64 and whose load configuration holds hybrid (CHPE) metadata, which only
// ARM64 Windows runs.
uint16_t loading_machine(const RandomAccessInput& input, const pe::Headers& headers);

// The names in the export directory of a PE32 image (empty when it has none).
std::vector<std::string> exported_names(const RandomAccessInput& input);

}  // namespace pack
