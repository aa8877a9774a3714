// The DLLs an application's DLLs import, and those among them that neither travel with the
// application nor come with Windows: the loader fails on them on the user's machine
// (error 126), long after packing, so the packing tool warns of them.
#pragma once

#include <string>
#include <vector>

#include "pack/app/app_tree.h"
#include "pack/byte_io.h"

namespace pack {

struct ImportedDll {
  std::string name;  // as the table spells it
  bool delay_loaded;
};

// The DLLs named by a PE32 or PE32+ image's import directory, then by its delay-load import
// directory, each name once. A PackError naming the input when the image or a table is
// malformed.
std::vector<ImportedDll> imported_dlls(const RandomAccessInput& input);

struct UnshippedImport {
  std::string importer;  // the importing file, relative to the application directory
  ImportedDll dll;
};

// For the program DLL (tree.files[0], whatever its name) and every other file named *.dll: the
// imports that are no system DLL and no file of the application beside the importer or at
// the top of the application directory (the launcher adds that directory to the DLL
// search path). Files that are no readable PE image are passed over. The names are the same
// for both architectures: a 64-bit process finds the system's DLLs in System32, a 32-bit one
// in SysWOW64 under the same names.
std::vector<UnshippedImport> unshipped_imports(AppTree& tree);

struct ForeignDll {
  std::string file;  // relative to the application directory
  uint16_t machine;
};

// Every file named *.dll but the program DLL (tree.files[0]) that is a PE image for another
// machine than `machine`, the program DLL's: a process loads only DLLs of its own
// architecture, so loading one fails on the user's machine with error 193.
std::vector<ForeignDll> foreign_machine_dlls(AppTree& tree, uint16_t machine);

}  // namespace pack
