// The fake's model: the world, the handle table, the file-system helpers, the call log and
// the injected failures. The wrappers that make the seam's calls are in fake_system.cpp.
#include "tests/fake/model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

namespace fake {

namespace {

std::unique_ptr<World> current = std::make_unique<World>();

std::vector<HandleEntry>& handles() {
  static std::vector<HandleEntry> table;
  return table;
}

// Injected failures that never hit a call, gathered from every world since the last check.
std::vector<std::string>& unfired() {
  static std::vector<std::string> list;
  return list;
}

// Every function the fake's wrappers log, by the name fail() and the log use (the Win32
// name; the C runtime's own name for its functions), and whether its wrapper can be made to
// fail. The others (GetCurrentProcessId, exit, ...) cannot fail, or fail in no way the
// launcher looks at.
struct SeamFunction {
  const char* name;
  bool can_fail;
};
constexpr SeamFunction seam_functions[] = {
    {"AddDllDirectory", true},
    {"AssignProcessToJobObject", true},
    {"CloseHandle", false},
    {"CreateDirectoryW", true},
    {"CreateEventW", true},
    {"CreateFileW", true},
    {"CreateJobObjectW", true},
    {"CreateMutexW", true},
    {"CreateProcessW", true},
    {"CreateThread", true},
    {"CreateWindowExW", true},
    {"DefWindowProcW", false},
    {"DeleteFileW", true},
    {"DispatchMessageW", false},
    {"FindClose", false},
    {"FindFirstFileExW", true},
    {"FindNextFileW", true},
    {"FormatMessageA", true},
    {"GetCurrentProcessId", false},
    {"GetEnvironmentVariableW", true},
    {"GetExitCodeProcess", true},
    {"GetFileAttributesW", true},
    {"GetFileInformationByHandle", true},
    {"GetFinalPathNameByHandleW", true},
    {"GetFullPathNameW", true},
    {"GetKernelObjectSecurity", true},
    {"GetMessageW", true},
    {"GetModuleFileNameW", true},
    {"GetProcAddress", true},
    {"GetShortPathNameW", true},
    {"GetStdHandle", false},
    {"GetSystemDirectoryW", true},
    {"GetSystemTimeAsFileTime", false},
    {"GetTempPathW", true},
    {"GetTokenInformation", true},
    {"GetUserProfileDirectoryW", true},
    {"GetWindowLongPtrW", false},
    {"K32GetModuleFileNameExW", true},
    {"LoadLibraryExW", true},
    {"MessageBoxW", true},
    {"MoveFileExW", true},
    {"MultiByteToWideChar", false},
    {"OpenEventW", true},
    {"OpenProcess", true},
    {"ReadFile", true},
    {"RegisterClassW", true},
    {"ReleaseMutex", true},
    {"ResumeThread", true},
    {"RtlGenRandom", true},
    {"SHGetFolderPathW", true},
    {"SetConsoleCtrlHandler", true},
    {"SetDefaultDllDirectories", true},
    {"SetDllDirectoryW", true},
    {"SetEnvironmentVariableW", true},
    {"SetFileInformationByHandle", true},
    {"SetInformationJobObject", true},
    {"SetProcessShutdownParameters", true},
    {"SetWindowLongPtrW", false},
    {"Sleep", false},
    {"TerminateProcess", true},
    {"WaitForSingleObject", true},
    {"WriteFile", true},
    {"abort", false},
    {"attached_cache_record", false},
    {"attached_payload", false},
    {"exit", false},
    {"image_machine", false},
    {"fprintf", false},
    {"image_data", false},
    {"malloc", true},
    {"puts", false},
    {"unpack_directory_spec_slot", false},
};

const SeamFunction* seam_function(const std::string& name) {
  for (const SeamFunction& function : seam_functions) {
    if (name == function.name) return &function;
  }
  return nullptr;
}

// Moves the world's injections that never hit a call to the unfired list.
void gather_unfired(const World& w) {
  for (const auto& [function, injections] : w.injections) {
    for (const World::Injection& injection : injections) {
      if (!injection.fired) {
        unfired().push_back(function + " call " + std::to_string(injection.nth) +
                            (injection.from_then_on ? " on" : ""));
      }
    }
  }
}

}  // namespace

World& world() { return *current; }

void reset() {
  gather_unfired(*current);
  current = std::make_unique<World>();
  handles().clear();
}

std::vector<std::string> take_unfired_injections() {
  gather_unfired(*current);
  for (auto& [function, injections] : current->injections) {
    for (World::Injection& injection : injections) injection.fired = true;
  }
  std::vector<std::string> list = std::move(unfired());
  unfired().clear();
  return list;
}

void World::fail(const std::string& function, int nth, uint32_t error, bool from_then_on) {
  const SeamFunction* known = seam_function(function);
  if (known == nullptr) {
    throw std::invalid_argument("fail(): the seam has no function \"" + function + "\"");
  }
  if (!known->can_fail) {
    throw std::invalid_argument("fail(): the fake's " + function + " cannot fail");
  }
  injections[function].push_back({nth, error, from_then_on, false});
}

int World::count(const std::string& function) const {
  int n = 0;
  for (const std::string& line : calls) {
    if (line == function || line.rfind(function + " ", 0) == 0) ++n;
  }
  return n;
}

int World::count_call(const std::string& line) const {
  int n = 0;
  for (const std::string& logged : calls) n += logged == line;
  return n;
}

Call::Call(const char* function, const std::string& arguments)
    : line_(arguments.empty() ? function : std::string(function) + " " + arguments),
      exceptions_at_start_(std::uncaught_exceptions()) {
  const SeamFunction* known = seam_function(function);
  if (known == nullptr) {
    // A wrapper under a name fail() would refuse: the table above lacks it.
    std::fprintf(stderr, "fake: the wrapper of %s is missing from the seam's names\n", function);
    std::abort();
  }
  World& w = world();
  int number = ++w.call_numbers[function];
  w.calls.push_back(line_);
  if (!known->can_fail) return;
  for (World::Injection& injection : w.injections[function]) {
    if (number == injection.nth || (injection.from_then_on && number > injection.nth)) {
      w.last_error = injection.error;
      injection.fired = true;
      fails_ = true;
    }
  }
}

Call::~Call() noexcept(false) {
  // While an exception passes (a fake program DLL ending the process), the call never returned.
  if (std::uncaught_exceptions() == exceptions_at_start_) finish();
}

void Call::finish() {
  if (finished_) return;
  finished_ = true;
  World& w = world();
  if (w.after_call) w.after_call(line_);
}

sys::Handle new_handle(HandleEntry entry) {
  handles().push_back(std::move(entry));
  return reinterpret_cast<sys::Handle>(static_cast<uintptr_t>(0x1000 + handles().size()));
}

HandleEntry* lookup(sys::Handle handle) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if (value <= 0x1000 || value > 0x1000 + handles().size()) return nullptr;
  HandleEntry* entry = &handles()[value - 0x1001];
  return entry->closed ? nullptr : entry;
}

std::u16string text(const char16_t* value) { return value != nullptr ? value : u"(null)"; }

uint32_t copy_out(const std::u16string& value, char16_t* buffer, uint32_t size) {
  if (value.size() + 1 > size) return static_cast<uint32_t>(value.size() + 1);
  std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(char16_t));
  return static_cast<uint32_t>(value.size());
}

namespace {
char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + 32 : c; }
}  // namespace

std::map<std::u16string, std::u16string>::iterator find_variable(const std::u16string& name) {
  auto& env = world().environment;
  for (auto it = env.begin(); it != env.end(); ++it) {
    if (it->first.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = ascii_lower(it->first[i]) == ascii_lower(name[i]);
    }
    if (same) return it;
  }
  return env.end();
}

std::u16string parent_of(const std::u16string& path) {
  size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

namespace {
bool is_drive(const std::u16string& path) { return path.size() == 2 && path[1] == u':'; }
}  // namespace

bool directory_exists(const std::u16string& path) {
  return is_drive(path) || world().directories.count(path) > 0;
}

bool under(const std::u16string& path, const std::u16string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == u'\\');
}

std::u16string absolute_path(const std::u16string& path) {
  std::u16string full;
  if (path.size() >= 2 && path[1] == u':') {
    full = path;
  } else if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
    full = path;
  } else {
    full = world().current_directory + u"\\" + path;
  }
  // Resolve "." and ".." components; keep the first component (drive or server) as it is.
  std::vector<std::u16string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t end = full.find(u'\\', start);
    if (end == std::u16string::npos) end = full.size();
    std::u16string part = full.substr(start, end - start);
    if (part == u"..") {
      if (parts.size() > 1) parts.pop_back();
    } else if (part != u"." && !(part.empty() && !parts.empty() && end != full.size())) {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::u16string result;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += u'\\';
    result += parts[i];
  }
  return result;
}

std::string utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    uint32_t c;
    int extra;
    if (b < 0x80) {
      c = b;
      extra = 0;
    } else if ((b >> 5) == 6) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b >> 4) == 14) {
      c = b & 0x0F;
      extra = 2;
    } else {
      c = b & 0x07;
      extra = 3;
    }
    ++i;
    for (int k = 0; k < extra && i < text.size(); ++k, ++i) {
      c = (c << 6) | (static_cast<uint8_t>(text[i]) & 0x3F);
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::vector<std::u16string> split_command_line(const std::u16string& line) {
  std::vector<std::u16string> args;
  size_t i = 0;
  // The program name: up to the closing quote when it starts with one, else up to white
  // space; no escapes.
  std::u16string program;
  if (i < line.size() && line[i] == u'"') {
    ++i;
    while (i < line.size() && line[i] != u'"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != u' ' && line[i] != u'\t') program += line[i++];
  }
  args.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < line.size()) {
      char16_t c = line[i];
      if (!quoted && (c == u' ' || c == u'\t')) break;
      if (c == u'\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == u'\\') ++n, ++i;
        if (i < line.size() && line[i] == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2 == 1) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(n, u'\\');
        }
      } else if (c == u'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          arg += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(arg);
  }
  return args;
}

Ended run_to_end(const std::function<void()>& body) {
  try {
    body();
  } catch (const Ended& ended) {
    return ended;
  }
  throw std::logic_error("the body returned instead of ending the process");
}

std::u16string plain_form(const std::u16string& path) {
  if (path.rfind(u"\\\\?\\UNC\\", 0) == 0) return u"\\\\" + path.substr(8);
  if (path.rfind(u"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

std::u16string resolve_links(std::u16string path, bool keep_last) {
  for (int round = 0; round < 16; ++round) {
    bool changed = false;
    for (const auto& [link, what] : world().links) {
      bool inside = path.size() > link.size() && under(path, link);
      if (inside || (path == link && !keep_last)) {
        path = what.target + path.substr(link.size());
        changed = true;
        break;
      }
    }
    if (!changed) break;
  }
  return path;
}

bool exists(const std::u16string& path) {
  return directory_exists(path) || world().files.count(path) || world().links.count(path);
}

uint32_t attributes_of(const std::u16string& path) {
  const World& w = world();
  uint32_t attributes = sys::invalid_file_attributes;
  if (auto link = w.links.find(path); link != w.links.end()) {
    attributes = sys::file_attribute_reparse_point |
                 (link->second.directory ? sys::file_attribute_directory : 0);
  } else if (directory_exists(path)) {
    attributes = sys::file_attribute_directory;
  } else if (w.files.count(path)) {
    attributes = 0x20;  // FILE_ATTRIBUTE_ARCHIVE
  } else {
    return attributes;
  }
  if (w.read_only.count(path)) attributes |= sys::file_attribute_readonly;
  return attributes;
}

bool holds_anything(const std::u16string& directory) {
  const World& w = world();
  for (const auto& f : w.files) {
    if (f.first != directory && under(f.first, directory)) return true;
  }
  for (const auto& d : w.directories) {
    if (d != directory && under(d, directory)) return true;
  }
  for (const auto& l : w.links) {
    if (l.first != directory && under(l.first, directory)) return true;
  }
  return false;
}

sys::FindData found_entry(const std::u16string& name, uint32_t attributes) {
  sys::FindData data = {};
  data.attributes = attributes;
  for (size_t i = 0; i < name.size() && i + 1 < sys::max_path; ++i) data.name[i] = name[i];
  return data;
}

bool matches_pattern(const std::u16string& pattern, const std::u16string& name) {
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  if (pattern.empty()) return name.empty();
  if (pattern[0] == u'*') {
    for (size_t skip = 0; skip <= name.size(); ++skip) {
      if (matches_pattern(pattern.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (pattern[0] != u'?' && fold(pattern[0]) != fold(name[0])) return false;
  return matches_pattern(pattern.substr(1), name.substr(1));
}

namespace {

constexpr uint16_t se_dacl_present = 0x0004;
constexpr uint16_t se_dacl_protected = 0x1000;
constexpr uint16_t se_self_relative = 0x8000;
constexpr uint8_t object_inherit = 0x1;
constexpr uint8_t container_inherit = 0x2;
constexpr uint8_t no_propagate_inherit = 0x4;
constexpr uint8_t inherit_only = 0x8;
constexpr uint8_t inherited = 0x10;

using Ace = std::vector<uint8_t>;

struct Security {
  std::vector<uint8_t> owner;  // empty: none
  bool dacl_present = false;
  bool dacl_protected = false;
  std::vector<Ace> aces;
};

uint32_t le32(const uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// A self-relative descriptor the fake made or a test gave; the launcher's own checks of
// malformed ones are tested apart, so this reads only well-formed ones.
Security parse(const uint8_t* d, size_t length) {
  Security security;
  if (length < 20) return security;
  const uint16_t control = static_cast<uint16_t>(d[2] | d[3] << 8);
  if (uint32_t owner = le32(d + 4); owner != 0 && owner + 8 <= length) {
    security.owner.assign(d + owner, d + owner + 8 + 4 * d[owner + 1]);
  }
  security.dacl_present = (control & se_dacl_present) != 0;
  security.dacl_protected = (control & se_dacl_protected) != 0;
  uint32_t dacl = le32(d + 16);
  if (!security.dacl_present || dacl == 0 || dacl + 8 > length) return security;
  size_t at = dacl + 8;
  for (int i = 0; i < (d[dacl + 4] | d[dacl + 5] << 8) && at + 4 <= length; ++i) {
    size_t size = d[at + 2] | d[at + 3] << 8;
    security.aces.emplace_back(d + at, d + at + size);
    at += size;
  }
  return security;
}

std::vector<uint8_t> build(const Security& security) {
  const uint16_t control = se_self_relative | (security.dacl_present ? se_dacl_present : 0) |
                           (security.dacl_protected ? se_dacl_protected : 0);
  const uint32_t owner = security.owner.empty() ? 0 : 20;
  const uint32_t dacl =
      security.dacl_present ? 20 + static_cast<uint32_t>(security.owner.size()) : 0;
  std::vector<uint8_t> out = {1,
                              0,
                              static_cast<uint8_t>(control),
                              static_cast<uint8_t>(control >> 8),
                              static_cast<uint8_t>(owner),
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(dacl),
                              static_cast<uint8_t>(dacl >> 8),
                              0,
                              0};
  out.insert(out.end(), security.owner.begin(), security.owner.end());
  if (!security.dacl_present) return out;
  size_t acl_size = 8;
  for (const Ace& ace : security.aces) acl_size += ace.size();
  out.insert(out.end(), {2, 0, static_cast<uint8_t>(acl_size), static_cast<uint8_t>(acl_size >> 8),
                         static_cast<uint8_t>(security.aces.size()), 0, 0, 0});
  for (const Ace& ace : security.aces) out.insert(out.end(), ace.begin(), ace.end());
  return out;
}

Ace allow(uint8_t flags, uint32_t mask, const std::vector<uint8_t>& sid) {
  uint16_t size = static_cast<uint16_t>(8 + sid.size());
  Ace ace = {0,
             flags,
             static_cast<uint8_t>(size),
             static_cast<uint8_t>(size >> 8),
             static_cast<uint8_t>(mask),
             static_cast<uint8_t>(mask >> 8),
             static_cast<uint8_t>(mask >> 16),
             static_cast<uint8_t>(mask >> 24)};
  ace.insert(ace.end(), sid.begin(), sid.end());
  return ace;
}

const std::vector<uint8_t> local_system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
const std::vector<uint8_t> everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

// The entries a new file or directory takes from its directory: those meant for its kind,
// marked inherited; a directory passes on what it passes on, unless no-propagate ends it.
std::vector<Ace> inherited_from(const Security& parent, bool directory) {
  std::vector<Ace> aces;
  for (Ace ace : parent.aces) {
    const uint8_t flags = ace[1];
    if ((flags & (object_inherit | container_inherit)) == 0) continue;
    if (!directory) {
      if ((flags & object_inherit) == 0) continue;
      ace[1] = inherited;
    } else if ((flags & no_propagate_inherit) != 0) {
      if ((flags & container_inherit) == 0) continue;
      ace[1] = inherited;
    } else if ((flags & container_inherit) != 0) {
      ace[1] = static_cast<uint8_t>((flags & (object_inherit | container_inherit)) | inherited);
    } else {
      ace[1] = object_inherit | inherit_only | inherited;
    }
    aces.push_back(ace);
  }
  return aces;
}

bool is_directory_path(const std::u16string& path) {
  return (attributes_of(path) & sys::file_attribute_directory) != 0 &&
         attributes_of(path) != sys::invalid_file_attributes;
}

}  // namespace

std::vector<uint8_t> descriptor_of(const std::u16string& path) {
  const World& w = world();
  auto it = w.descriptors.find(path);
  if (it != w.descriptors.end()) return it->second;
  Security security;
  security.owner = w.user_sid;
  security.dacl_present = true;
  const std::u16string parent = parent_of(path);
  if (!parent.empty()) {
    std::vector<uint8_t> above = descriptor_of(parent);
    security.aces = inherited_from(parse(above.data(), above.size()), is_directory_path(path));
    return build(security);
  }
  // What Wine makes up from the Unix mode 755 (WINE.md), for the top of the tree.
  security.aces = {allow(object_inherit | container_inherit, 0x1F01FF, local_system),
                   allow(object_inherit | container_inherit, 0x1F01FF, w.user_sid),
                   allow(object_inherit | container_inherit, 0x1200A9, everyone)};
  return build(security);
}

std::vector<uint8_t> descriptor_for_new(const std::u16string& path, bool directory,
                                        const uint8_t* given, size_t length) {
  const World& w = world();
  Security asked = given != nullptr ? parse(given, length) : Security{};
  std::vector<uint8_t> above = descriptor_of(parent_of(path));
  std::vector<Ace> passed_on = inherited_from(parse(above.data(), above.size()), directory);
  Security made;
  made.owner = !asked.owner.empty() ? asked.owner : w.default_owner;
  made.dacl_present = true;
  if (asked.dacl_present) {
    made.dacl_protected = asked.dacl_protected;
    made.aces = asked.aces;
    if (!asked.dacl_protected)
      made.aces.insert(made.aces.end(), passed_on.begin(), passed_on.end());
  } else if (!passed_on.empty()) {
    made.aces = passed_on;
  } else {
    // The token's default DACL, as a standard user's token carries it.
    made.aces = {allow(0, 0x1F01FF, w.user_sid), allow(0, 0x1F01FF, local_system)};
  }
  return build(made);
}

namespace {

constexpr uint32_t read_data = 0x1;
constexpr uint32_t write_data = 0x2;
constexpr uint32_t append_data = 0x4;
constexpr uint32_t execute = 0x20;
constexpr uint32_t sharing_access =
    read_data | write_data | append_data | execute | sys::delete_access;

}  // namespace

uint32_t file_access_of(uint32_t access) {
  uint32_t mapped = access & 0x0FFFFFFF;
  if (access & 0x80000000) mapped |= 0x120089;  // GENERIC_READ: FILE_GENERIC_READ
  if (access & 0x40000000) mapped |= 0x120116;  // GENERIC_WRITE: FILE_GENERIC_WRITE
  if (access & 0x20000000) mapped |= 0x1200A0;  // GENERIC_EXECUTE: FILE_GENERIC_EXECUTE
  if (access & 0x10000000) mapped |= 0x1F01FF;  // GENERIC_ALL: FILE_ALL_ACCESS
  return mapped;
}

bool sharing_allows(const std::u16string& path, uint32_t access, uint32_t share) {
  access = file_access_of(access);
  if ((access & sharing_access) == 0) return true;
  // One open's access against the other's share mode; each side is checked both ways.
  auto conflicts = [](uint32_t one_access, uint32_t other_share) {
    return ((one_access & (read_data | execute)) != 0 &&
            (other_share & sys::file_share_read) == 0) ||
           ((one_access & (write_data | append_data)) != 0 &&
            (other_share & sys::file_share_write) == 0) ||
           ((one_access & sys::delete_access) != 0 && (other_share & sys::file_share_delete) == 0);
  };
  auto refuses = [&](uint32_t held_access, uint32_t held_share) {
    held_access = file_access_of(held_access);
    if ((held_access & sharing_access) == 0) return false;
    return conflicts(held_access, share) || conflicts(access, held_share);
  };
  const World& w = world();
  if (w.locked_files.count(path) &&
      refuses(read_data, sys::file_share_read | sys::file_share_write)) {
    return false;
  }
  auto elsewhere = w.opened_elsewhere.equal_range(path);
  for (auto it = elsewhere.first; it != elsewhere.second; ++it) {
    if (refuses(it->second.access, it->second.share)) return false;
  }
  for (const HandleEntry& held : handles()) {
    if (held.closed || held.path != path) continue;
    if (held.kind != HandleKind::file_for_query && held.kind != HandleKind::file_for_writing) {
      continue;
    }
    if (refuses(held.access, held.share)) return false;
  }
  return true;
}

sys::FileIdentity identity_of(const std::u16string& path) {
  auto it = world().file_identities.find(path);
  if (it != world().file_identities.end()) return it->second;
  return {0x5EED0001, std::hash<std::u16string>()(path)};
}

}  // namespace fake
