#include "launcher/missing_dll.h"

#include <cstring>

#include "launcher/pe_imports.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

namespace {

// More DLLs than a real application ships; a walk that reaches this many stops quietly.
constexpr size_t max_walked_dlls = 256;
constexpr size_t directory_capacity = 4096;
constexpr size_t dll_path_capacity = directory_capacity + 1 + import_name_capacity;

// Where a DLL was found, in the loader's order.
enum class Place { program_dll, dll_directory, unpack_directory, system };

struct WalkedDll {
  char16_t name[import_name_capacity];
  size_t needed_by;  // the index of the DLL whose imports named it
  Place place;
};

// The walk's state: too big for the stack (a failure path may not need it at all), so it is
// allocated when a load has failed and never before.
struct Walk {
  WalkedDll dlls[max_walked_dlls];
  size_t count;
  size_t current;  // the DLL whose imports are being read
  const char16_t* dll_path;
  char16_t dll_directory[directory_capacity];
  const char16_t* unpack_directory;
  char16_t system_directory[directory_capacity];
  char16_t path[dll_path_capacity];
  ImageHeaders headers;
  // The first import found nowhere; current needs it.
  bool missing;
  char16_t missing_name[import_name_capacity];
};

// The known DLLs (HKLM\System\CurrentControlSet\Control\Session Manager\KnownDLLs, and
// ntdll, which is always loaded): the loader maps them from System32 whatever the search
// path says, so a copy in the application is never the one that loads.
constexpr const char16_t* known_dlls[] = {
    u"advapi32.dll", u"clbcatq.dll",  u"combase.dll",  u"comdlg32.dll", u"coml2.dll",
    u"difxapi.dll",  u"gdi32.dll",    u"gdiplus.dll",  u"imagehlp.dll", u"imm32.dll",
    u"kernel32.dll", u"msctf.dll",    u"msvcrt.dll",   u"normaliz.dll", u"nsi.dll",
    u"ntdll.dll",    u"ole32.dll",    u"oleaut32.dll", u"psapi.dll",    u"rpcrt4.dll",
    u"sechost.dll",  u"setupapi.dll", u"shcore.dll",   u"shell32.dll",  u"shlwapi.dll",
    u"user32.dll",   u"wldap32.dll",  u"ws2_32.dll",
};

char16_t ascii_lower(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

// DLL names compare as the loader compares them here: without regard to ASCII case.
bool same_name(const char16_t* a, const char16_t* b) {
  return text::wide_compare_ascii_nocase(a, b) == 0;
}

bool starts_with_nocase(const char16_t* name, const char16_t* prefix) {
  for (; *prefix != 0; ++name, ++prefix) {
    if (ascii_lower(*name) != *prefix) return false;
  }
  return true;
}

bool resolved_by_the_system(const char16_t* name) {
  if (starts_with_nocase(name, u"api-ms-win-") || starts_with_nocase(name, u"ext-ms-")) {
    return true;
  }
  for (const char16_t* known : known_dlls) {
    if (same_name(name, known)) return true;
  }
  return false;
}

// The path of name in directory, in the walk's scratch buffer; null when it would not fit.
const char16_t* path_in(Walk& walk, const char16_t* directory, const char16_t* name) {
  if (text::wide_length(directory) + 1 + text::wide_length(name) + 1 > dll_path_capacity) {
    return nullptr;
  }
  text::copy_bounded(walk.path, directory, dll_path_capacity);
  text::append_unit(walk.path, u'\\', dll_path_capacity);
  text::append_text(walk.path, name, dll_path_capacity);
  return walk.path;
}

bool is_file(const char16_t* path) {
  if (path == nullptr) return false;
  const uint32_t attributes = sys::get_file_attributes(path);
  return attributes != sys::invalid_file_attributes &&
         (attributes & sys::file_attribute_directory) == 0;
}

const char16_t* path_of(Walk& walk, const WalkedDll& dll) {
  switch (dll.place) {
    case Place::program_dll:
      return walk.dll_path;
    case Place::dll_directory:
      return path_in(walk, walk.dll_directory, dll.name);
    case Place::unpack_directory:
      return path_in(walk, walk.unpack_directory, dll.name);
    case Place::system:
      return path_in(walk, walk.system_directory, dll.name);
  }
  return nullptr;
}

// Where the loader finds an imported DLL: the program DLL's directory, the unpack directory
// (added to the search), System32, in this order; false when in none.
bool find(Walk& walk, const char16_t* name, Place* place) {
  if (resolved_by_the_system(name)) {
    *place = Place::system;
    return true;
  }
  if (is_file(path_in(walk, walk.dll_directory, name))) {
    *place = Place::dll_directory;
    return true;
  }
  if (!text::wide_equal(walk.dll_directory, walk.unpack_directory) &&
      is_file(path_in(walk, walk.unpack_directory, name))) {
    *place = Place::unpack_directory;
    return true;
  }
  if (walk.system_directory[0] != 0 && is_file(path_in(walk, walk.system_directory, name))) {
    *place = Place::system;
    return true;
  }
  return false;
}

// One imported name: queued once, where it is found; the first found nowhere ends the walk.
bool visit_import(void* context, const char* narrow_name) {
  Walk& walk = *static_cast<Walk*>(context);
  char16_t name[import_name_capacity] = {};
  for (size_t i = 0; narrow_name[i] != 0 && i + 1 < import_name_capacity; ++i) {
    name[i] = static_cast<unsigned char>(narrow_name[i]);
  }
  for (size_t i = 0; i < walk.count; ++i) {
    if (same_name(walk.dlls[i].name, name)) return true;
  }
  Place place = Place::system;
  if (!find(walk, name, &place)) {
    walk.missing = true;
    text::copy_bounded(walk.missing_name, name, import_name_capacity);
    return false;
  }
  if (walk.count == max_walked_dlls) return false;
  WalkedDll& dll = walk.dlls[walk.count++];
  text::copy_bounded(dll.name, name, import_name_capacity);
  dll.needed_by = walk.current;
  dll.place = place;
  return true;
}

const char* machine_name(uint16_t machine) {
  switch (machine) {
    case pe_format::machine_i386:
      return "x86";
    case pe_format::machine_amd64:
      return "x86-64";
    case pe_format::machine_arm64:
      return "ARM64";
    case pe_format::machine_arm:
    case pe_format::machine_armnt:
      return "ARM";
    case pe_format::machine_ia64:
      return "IA-64";
    default:
      return nullptr;
  }
}

void append_machine(diagnostics::Reason& reason, uint16_t machine) {
  if (const char* name = machine_name(machine)) {
    diagnostics::reason_append_narrow(reason, name);
    return;
  }
  char hex[] = "machine 0x0000";
  constexpr char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < 4; ++i) hex[13 - i] = digits[(machine >> (4 * i)) & 0xF];
  diagnostics::reason_append_narrow(reason, hex);
}

// "libx.dll, needed by app.dll," or "app.dll": the subject of every sentence.
void append_subject(diagnostics::Reason& reason, const Walk& walk, const char16_t* name,
                    size_t needed_by) {
  diagnostics::reason_append(reason, name);
  diagnostics::reason_append_narrow(reason, ", needed by ");
  diagnostics::reason_append(reason, walk.dlls[needed_by].name);
  diagnostics::reason_append_narrow(reason, ",");
}

void append_dll(diagnostics::Reason& reason, const Walk& walk, size_t index) {
  const WalkedDll& dll = walk.dlls[index];
  if (index == 0) {
    diagnostics::reason_append(reason, dll.name);
  } else {
    append_subject(reason, walk, dll.name, dll.needed_by);
  }
}

// A name cut to the room rather than aborting: it only labels a sentence.
void copy_cut(char16_t* destination, const char16_t* source, size_t capacity) {
  size_t i = 0;
  for (; source[i] != 0 && i + 1 < capacity; ++i) destination[i] = source[i];
  destination[i] = 0;
}

void append_image_problem(diagnostics::Reason& reason, ImageCheck check) {
  switch (check) {
    case ImageCheck::unreadable:
      diagnostics::reason_append_narrow(reason, " cannot be read.");
      return;
    case ImageCheck::not_an_image:
      diagnostics::reason_append_narrow(reason, " is not a DLL.");
      return;
    case ImageCheck::damaged:
      diagnostics::reason_append_narrow(
          reason, " is a damaged DLL: its headers or its import table do not fit the file.");
      return;
    case ImageCheck::ok:
      return;
  }
}

// The problem of one DLL of the walk, when it has one: said, and true. A DLL of the
// application is opened and read; its imports join the walk.
bool explain_image(diagnostics::Reason& reason, Walk& walk, size_t index, uint16_t machine) {
  if (walk.dlls[index].place == Place::system) return false;
  const char16_t* path = path_of(walk, walk.dlls[index]);
  if (path == nullptr) return false;
  sys::Handle file = sys::create_file(
      path, sys::generic_read,
      sys::file_share_read | sys::file_share_write | sys::file_share_delete, sys::open_existing, 0);
  if (file == sys::invalid_handle) {
    const uint32_t error = sys::get_last_error();
    if (index == 0 && (error == sys::error_file_not_found || error == sys::error_path_not_found)) {
      diagnostics::reason_append_narrow(reason, "The program DLL '");
      diagnostics::reason_append(reason, walk.dll_path);
      diagnostics::reason_append_narrow(reason, "' does not exist.");
      return true;
    }
    append_dll(reason, walk, index);
    diagnostics::reason_append_narrow(reason, " cannot be read: ");
    diagnostics::reason_append_system_text(reason, error);
    return true;
  }
  ImageCheck check = read_image_headers(file, walk.headers);
  if (check == ImageCheck::ok && walk.headers.machine != machine) {
    sys::close_handle(file);
    append_dll(reason, walk, index);
    diagnostics::reason_append_narrow(reason, " is built for ");
    append_machine(reason, walk.headers.machine);
    diagnostics::reason_append_narrow(reason, ", not for ");
    append_machine(reason, machine);
    diagnostics::reason_append_narrow(reason, ".");
    return true;
  }
  if (check == ImageCheck::ok) {
    walk.current = index;
    check = read_imported_names(file, walk.headers, {visit_import, &walk});
  }
  sys::close_handle(file);
  if (check != ImageCheck::ok) {
    append_dll(reason, walk, index);
    append_image_problem(reason, check);
    return true;
  }
  if (walk.missing) {
    append_subject(reason, walk, walk.missing_name, index);
    diagnostics::reason_append_narrow(reason, " is in neither the application nor System32.");
    return true;
  }
  return false;
}

}  // namespace

void explain_load_failure(diagnostics::Reason& reason, const char16_t* dll_path,
                          const char16_t* unpack_directory) {
  Walk* walk = static_cast<Walk*>(sys::crt_malloc(sizeof(Walk)));
  if (walk == nullptr) return;
  std::memset(walk, 0, sizeof(Walk));
  walk->dll_path = dll_path;
  walk->unpack_directory = unpack_directory;
  copy_cut(walk->dll_directory, dll_path, directory_capacity);
  if (char16_t* backslash = text::find_last_backslash(walk->dll_directory)) *backslash = 0;
  const uint32_t length = sys::get_system_directory(walk->system_directory, directory_capacity);
  if (length == 0 || length >= directory_capacity) walk->system_directory[0] = 0;
  copy_cut(walk->dlls[0].name, text::last_component(dll_path), import_name_capacity);
  walk->dlls[0].place = Place::program_dll;
  walk->count = 1;
  const uint16_t machine = sys::image_machine();
  for (size_t i = 0; i < walk->count; ++i) {
    if (explain_image(reason, *walk, i, machine)) break;
  }
  sys::crt_free(walk);
}

}  // namespace launcher
