#include "tests/fake/fake_system.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <stdexcept>

namespace fake {

namespace {

std::unique_ptr<World> current = std::make_unique<World>();

// Handles are small numbers; the tables say what each one stands for.
enum class HandleKind { file_for_query, file_for_writing, process, thread, std_stream };
struct HandleEntry {
  HandleKind kind;
  std::u16string path;  // files
  uint32_t process_id;  // processes
  bool closed = false;
};
std::vector<HandleEntry>& handles() {
  static std::vector<HandleEntry> table;
  return table;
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

// Logs the call and tells whether an injected failure hits it (setting the error code).
bool call(const std::string& function, const std::string& arguments = "") {
  World& w = world();
  int number = ++w.call_numbers[function];
  std::string line = arguments.empty() ? function : function + " " + arguments;
  w.calls.push_back(line);
  bool fails = false;
  for (const World::Injection& injection : w.injections[function]) {
    if (number == injection.nth || (injection.from_then_on && number > injection.nth)) {
      w.last_error = injection.error;
      fails = true;
    }
  }
  return fails;
}

void after(const std::string& function, const std::string& arguments = "") {
  World& w = world();
  if (w.after_call) w.after_call(arguments.empty() ? function : function + " " + arguments);
}

uint32_t copy_out(const std::u16string& value, char16_t* buffer, uint32_t size) {
  // The Win32 convention: the length without terminator when it fits, else the size needed.
  if (value.size() + 1 > size) return static_cast<uint32_t>(value.size() + 1);
  std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(char16_t));
  return static_cast<uint32_t>(value.size());
}

char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + 32 : c; }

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

bool is_drive(const std::u16string& path) { return path.size() == 2 && path[1] == u':'; }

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

uint32_t SYS_WINAPI fake_get_final_path_name(sys::Handle file, char16_t* buffer, uint32_t size,
                                              uint32_t flags) {
  HandleEntry* entry = lookup(file);
  if (call("GetFinalPathNameByHandleW", utf8(entry ? entry->path : u"?") + " " +
                                            std::to_string(size) + " " + std::to_string(flags)) ||
      entry == nullptr) {
    after("GetFinalPathNameByHandleW");
    return 0;
  }
  auto it = world().final_paths.find(entry->path);
  std::u16string final_path = it != world().final_paths.end() ? it->second : u"\\\\?\\" + entry->path;
  uint32_t result = copy_out(final_path, buffer, size);
  after("GetFinalPathNameByHandleW");
  return result;
}

char fake_get_final_path_name_module;

}  // namespace

World& world() { return *current; }

void reset() {
  current = std::make_unique<World>();
  handles().clear();
}

void World::fail(const std::string& function, int nth, uint32_t error, bool from_then_on) {
  injections[function].push_back({nth, error, from_then_on});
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
    if (b < 0x80) { c = b; extra = 0; }
    else if ((b >> 5) == 6) { c = b & 0x1F; extra = 1; }
    else if ((b >> 4) == 14) { c = b & 0x0F; extra = 2; }
    else { c = b & 0x07; extra = 3; }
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

}  // namespace fake

// --- the seam, in memory -------------------------------------------------------------------

namespace sys {

using fake::after;
using fake::call;
using fake::utf8;
using fake::world;

uint32_t get_environment_variable(const char16_t* name, char16_t* buffer, uint32_t size) {
  if (call("GetEnvironmentVariableW", utf8(name))) return 0;
  auto it = fake::find_variable(name);
  uint32_t result = 0;
  if (it != world().environment.end() && !it->second.empty()) {
    result = fake::copy_out(it->second, buffer, size);
  } else {
    world().last_error = 203;  // ERROR_ENVVAR_NOT_FOUND
  }
  after("GetEnvironmentVariableW", utf8(name));
  return result;
}

bool set_environment_variable(const char16_t* name, const char16_t* value) {
  if (call("SetEnvironmentVariableW", utf8(name) + "=" + utf8(fake::text(value)))) return false;
  auto it = fake::find_variable(name);
  if (it != world().environment.end()) world().environment.erase(it);
  if (value != nullptr) world().environment[name] = value;
  after("SetEnvironmentVariableW", utf8(name));
  return true;
}

uint32_t get_temp_path(uint32_t room, char16_t* buffer) {
  if (call("GetTempPathW", std::to_string(room))) return 0;
  uint32_t result = fake::copy_out(world().temp_path, buffer, room);
  after("GetTempPathW");
  return result;
}

uint32_t get_current_process_id() {
  call("GetCurrentProcessId");
  return world().process_id;
}

void query_performance_counter(int64_t* counter) {
  call("QueryPerformanceCounter");
  *counter = world().performance_counter;
}

int64_t get_system_time_as_file_time() {
  call("GetSystemTimeAsFileTime");
  return world().file_time;
}

uint32_t get_full_path_name(const char16_t* path, uint32_t size, char16_t* buffer) {
  if (call("GetFullPathNameW", utf8(path) + " " + std::to_string(size))) return 0;
  uint32_t result = fake::copy_out(fake::absolute_path(path), buffer, size);
  after("GetFullPathNameW");
  return result;
}

int32_t sh_get_folder_path(int csidl, uint32_t flags, char16_t* buffer) {
  if (call("SHGetFolderPathW", std::to_string(csidl) + " " + std::to_string(flags))) {
    return static_cast<int32_t>(0x80004005);  // E_FAIL
  }
  auto it = world().shell_folders.find(csidl);
  if (it == world().shell_folders.end()) return static_cast<int32_t>(0x80070002);
  if (it->second.size() + 1 > max_path) return static_cast<int32_t>(0x8007007A);
  fake::copy_out(it->second, buffer, max_path);
  after("SHGetFolderPathW");
  return s_ok;
}

uint32_t get_module_file_name(char16_t* buffer, uint32_t size) {
  if (call("GetModuleFileNameW", std::to_string(size))) return 0;
  const std::u16string& name = world().module_file_name;
  uint32_t result = static_cast<uint32_t>(name.size());
  if (name.size() + 1 > size) {
    // Cut to the buffer like the real call: size - 1 units, a terminator, and size returned.
    std::memcpy(buffer, name.data(), (size - 1) * sizeof(char16_t));
    buffer[size - 1] = 0;
    result = size;
  } else {
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  }
  after("GetModuleFileNameW");
  return result;
}

Handle create_file(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                   uint32_t flags_and_attributes) {
  std::string args = utf8(path) + " " + std::to_string(access) + " " + std::to_string(share) + " " +
                     std::to_string(disposition) + " " + std::to_string(flags_and_attributes);
  if (call("CreateFileW", args)) return invalid_handle;
  std::u16string p = path;
  Handle result = invalid_handle;
  if (disposition == open_existing) {
    if (world().files.count(p) || world().directories.count(p)) {
      result = fake::new_handle({fake::HandleKind::file_for_query, p, 0});
    } else {
      world().last_error = error_file_not_found;
    }
  } else if (!fake::directory_exists(fake::parent_of(p))) {
    world().last_error = error_path_not_found;
  } else if (world().directories.count(p)) {
    world().last_error = error_access_denied;
  } else {
    world().files[p].clear();
    result = fake::new_handle({fake::HandleKind::file_for_writing, p, 0});
  }
  after("CreateFileW", utf8(path));
  return result;
}

Module get_module_handle(const char* name) {
  call("GetModuleHandleA", name);
  return &fake::fake_get_final_path_name_module;
}

void* get_proc_address(Module module, const char* name) {
  if (call("GetProcAddress", name)) return nullptr;
  if (module == &fake::fake_get_final_path_name_module) {
    if (std::strcmp(name, "GetFinalPathNameByHandleW") == 0 && world().has_get_final_path_name) {
      return reinterpret_cast<void*>(&fake::fake_get_final_path_name);
    }
    return nullptr;
  }
  for (auto& [path, dll] : world().dlls) {
    if (&dll == module && dll.exports.count(name)) {
      // The fake's run_code dispatches to the loaded DLL's behaviour.
      static fake::Dll* loaded = nullptr;
      loaded = &dll;
      RunCodeFn entry = [](int32_t argc, char16_t** argv, const char16_t* dll_path) -> int32_t {
        return loaded->run_code ? loaded->run_code(argc, argv, dll_path) : 0;
      };
      return reinterpret_cast<void*>(entry);
    }
  }
  world().last_error = 127;  // ERROR_PROC_NOT_FOUND
  return nullptr;
}

uint32_t get_short_path_name(const char16_t* path, char16_t* buffer, uint32_t size) {
  if (call("GetShortPathNameW", utf8(path) + " " + std::to_string(size))) return 0;
  std::u16string p = path;
  uint32_t result = 0;
  auto it = world().short_paths.find(p);
  if (it != world().short_paths.end()) {
    result = buffer == nullptr || it->second.size() + 1 > size
                 ? static_cast<uint32_t>(it->second.size() + 1)
                 : fake::copy_out(it->second, buffer, size);
  } else if (fake::directory_exists(p) || world().files.count(p)) {
    result = buffer == nullptr || p.size() + 1 > size ? static_cast<uint32_t>(p.size() + 1)
                                                      : fake::copy_out(p, buffer, size);
  } else {
    world().last_error = error_file_not_found;
  }
  after("GetShortPathNameW", utf8(path));
  return result;
}

bool close_handle(Handle handle) {
  fake::HandleEntry* entry = fake::lookup(handle);
  call("CloseHandle", entry ? utf8(entry->path) : "?");
  if (entry == nullptr) {
    world().last_error = 6;  // ERROR_INVALID_HANDLE
    return false;
  }
  entry->closed = true;
  return true;
}

Handle open_process(uint32_t access, bool inherit_handle, uint32_t process_id) {
  if (call("OpenProcess", std::to_string(access) + " " + std::to_string(inherit_handle) + " " +
                              std::to_string(process_id))) {
    return nullptr;
  }
  if (!world().processes.count(process_id)) {
    world().last_error = 87;  // ERROR_INVALID_PARAMETER
    return nullptr;
  }
  return fake::new_handle({fake::HandleKind::process, u"", process_id});
}

uint32_t get_module_file_name_ex(Handle process, char16_t* buffer, uint32_t size) {
  fake::HandleEntry* entry = fake::lookup(process);
  if (call("K32GetModuleFileNameExW", std::to_string(size)) || entry == nullptr) return 0;
  const std::u16string& image = world().processes[entry->process_id];
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(image.size(), size - 1));
  std::memcpy(buffer, image.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return n;
}

bool set_dll_directory(const char16_t* path) {
  return !call("SetDllDirectoryW", "\"" + utf8(fake::text(path)) + "\"");
}

void* add_dll_directory(const char16_t* path) {
  if (call("AddDllDirectory", utf8(path))) return nullptr;
  world().dll_directories.push_back(path);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(world().dll_directories.size()));
}

Module load_library_ex(const char16_t* path, uint32_t flags) {
  if (call("LoadLibraryExW", utf8(path) + " " + std::to_string(flags))) return nullptr;
  auto it = world().dlls.find(path);
  if (it == world().dlls.end()) {
    world().last_error = 126;  // ERROR_MOD_NOT_FOUND
    return nullptr;
  }
  return &it->second;
}

bool create_directory(const char16_t* path) {
  std::u16string p = path;
  bool failed = call("CreateDirectoryW", utf8(p));
  bool ok = false;
  if (!failed) {
    if (fake::directory_exists(p) || world().files.count(p)) {
      world().last_error = error_already_exists;
    } else if (!fake::directory_exists(fake::parent_of(p))) {
      world().last_error = error_path_not_found;
    } else {
      world().directories.insert(p);
      ok = true;
    }
  }
  after("CreateDirectoryW", utf8(p));
  return ok;
}

bool write_file(Handle file, const void* data, uint32_t length, uint32_t* written) {
  fake::HandleEntry* entry = fake::lookup(file);
  *written = 0;
  if (call("WriteFile", std::to_string(length)) || entry == nullptr) return false;
  world().files[entry->path].append(static_cast<const char*>(data), length);
  *written = length;
  after("WriteFile");
  return true;
}

uint32_t get_last_error() { return world().last_error; }

const char16_t* get_command_line() {
  call("GetCommandLineW");
  return world().command_line.c_str();
}

char16_t** command_line_to_argv(const char16_t* command_line, int32_t* count) {
  if (call("CommandLineToArgvW")) return nullptr;
  auto& w = world();
  w.parsed_storage.clear();
  w.parsed_pointers.clear();
  for (const std::u16string& arg : fake::split_command_line(command_line)) {
    w.parsed_storage.emplace_back(arg.begin(), arg.end());
    w.parsed_storage.back().push_back(0);
  }
  for (auto& arg : w.parsed_storage) w.parsed_pointers.push_back(arg.data());
  w.parsed_pointers.push_back(nullptr);
  *count = static_cast<int32_t>(w.parsed_storage.size());
  return w.parsed_pointers.data();
}

Handle get_std_handle(uint32_t which) {
  call("GetStdHandle", std::to_string(static_cast<int32_t>(which)));
  return reinterpret_cast<Handle>(static_cast<uintptr_t>(0x100 + (0u - which)));
}

bool create_process(const char16_t* application, char16_t* command_line, bool inherit_handles,
                    uint32_t creation_flags, const StartupInfo& startup,
                    ProcessInformation* created) {
  auto& w = world();
  if (call("CreateProcessW", utf8(fake::text(application)))) {
    created->process = created->thread = nullptr;
    return false;
  }
  w.launches.push_back({fake::text(application), fake::text(command_line), inherit_handles,
                        creation_flags, startup});
  created->process = fake::new_handle({fake::HandleKind::process, u"child", 0});
  created->thread = fake::new_handle({fake::HandleKind::thread, u"child thread", 0});
  after("CreateProcessW");
  return true;
}

uint32_t wait_for_single_object(Handle handle, uint32_t milliseconds) {
  fake::HandleEntry* entry = fake::lookup(handle);
  if (call("WaitForSingleObject", std::to_string(milliseconds)) || entry == nullptr) {
    return 0xFFFFFFFF;  // WAIT_FAILED
  }
  auto& child = world().child;
  uint32_t result = wait_object_0;
  if (child.ignores_events && !child.terminated && milliseconds != infinite) {
    result = wait_timeout;
  }
  after("WaitForSingleObject", std::to_string(milliseconds));
  return result;
}

bool get_exit_code_process(Handle process, uint32_t* exit_code) {
  fake::HandleEntry* entry = fake::lookup(process);
  if (call("GetExitCodeProcess") || entry == nullptr) return false;
  auto& child = world().child;
  *exit_code = child.terminated ? child.terminated_with : child.exit_code;
  return true;
}

bool terminate_process(Handle process, uint32_t exit_code) {
  fake::HandleEntry* entry = fake::lookup(process);
  if (call("TerminateProcess", std::to_string(exit_code)) || entry == nullptr) return false;
  world().child.terminated = true;
  world().child.terminated_with = exit_code;
  return true;
}

bool set_console_ctrl_handler(CtrlHandlerFn handler, bool add) {
  if (call("SetConsoleCtrlHandler", std::to_string(add))) return false;
  world().ctrl_handler = add ? handler : nullptr;
  return true;
}

uint32_t get_file_attributes(const char16_t* path) {
  std::u16string p = path;
  uint32_t result = invalid_file_attributes;
  if (!call("GetFileAttributesW", utf8(p))) {
    if (fake::directory_exists(p)) {
      result = file_attribute_directory;
    } else if (world().files.count(p)) {
      result = 0x20;  // FILE_ATTRIBUTE_ARCHIVE
    } else {
      world().last_error = error_file_not_found;
    }
  }
  after("GetFileAttributesW", utf8(p));
  return result;
}

void sleep(uint32_t milliseconds) {
  call("Sleep", std::to_string(milliseconds));
  world().slept_ms += milliseconds;
  after("Sleep", std::to_string(milliseconds));
}

int32_t sh_file_operation(FileOperation* operation) {
  // The log line shows the whole request, the list's double terminator included.
  std::u16string from = operation->from;
  bool double_nul = operation->from[from.size() + 1] == 0;
  std::string args = std::to_string(operation->func) + " " + utf8(from) +
                     (double_nul ? "" : " (list not ended)") + " " +
                     std::to_string(operation->flags);
  auto& w = world();
  w.file_operations.push_back({operation->func, from, double_nul, fake::text(operation->to),
                               operation->flags, operation->any_operations_aborted,
                               fake::text(operation->progress_title)});
  if (call("SHFileOperationW", args)) return 0x78;  // DE_ACCESSDENIEDSRC
  int32_t result = 0;
  // Deletes everything below the path that is not locked; a directory that still holds a
  // locked file stays, like a real delete that fails half-way.
  for (auto it = w.files.begin(); it != w.files.end();) {
    if (fake::under(it->first, from) && !w.locked_files.count(it->first)) {
      it = w.files.erase(it);
    } else {
      if (fake::under(it->first, from)) result = 32;  // ERROR_SHARING_VIOLATION
      ++it;
    }
  }
  for (auto it = w.directories.begin(); it != w.directories.end();) {
    bool holds_locked = false;
    for (const auto& locked : w.locked_files) holds_locked |= fake::under(locked, *it);
    if (fake::under(*it, from) && !holds_locked) {
      it = w.directories.erase(it);
    } else {
      ++it;
    }
  }
  after("SHFileOperationW", utf8(from));
  return result;
}

uint32_t format_message(uint32_t flags, uint32_t message_id, uint32_t language_id,
                        char** allocated_text) {
  *allocated_text = nullptr;
  if (call("FormatMessageA", std::to_string(flags) + " " + std::to_string(message_id) + " " +
                                 std::to_string(language_id))) {
    return 0;
  }
  auto it = world().system_texts.find(message_id);
  if (it == world().system_texts.end()) return 0;
  auto& buffer = world().message_buffers.emplace_back(it->second.begin(), it->second.end());
  buffer.push_back('\0');
  *allocated_text = buffer.data();
  return static_cast<uint32_t>(it->second.size());
}

int32_t crt_argc() { return static_cast<int32_t>(world().argv.size()); }

char16_t** crt_wargv() {
  auto& w = world();
  w.argv_storage.clear();
  w.argv_pointers.clear();
  for (const std::u16string& arg : w.argv) {
    w.argv_storage.emplace_back(arg.begin(), arg.end());
    w.argv_storage.back().push_back(0);
  }
  for (auto& arg : w.argv_storage) w.argv_pointers.push_back(arg.data());
  w.argv_pointers.push_back(nullptr);
  return w.argv_pointers.data();
}

void crt_puts(const char* text) {
  call("puts");
  world().out += text;
  world().out += '\n';
}

// The three conversions the launcher uses, with Windows' meaning: %ld is 32 bits wide.
void crt_fprintf_stderr(const char* format, ...) {
  call("fprintf");
  va_list arguments;
  va_start(arguments, format);
  std::string& err = world().err;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      err += *p;
    } else if (std::strncmp(p, "%ls", 3) == 0) {
      err += utf8(va_arg(arguments, const char16_t*));
      p += 2;
    } else if (std::strncmp(p, "%ld", 3) == 0) {
      err += std::to_string(va_arg(arguments, int32_t));
      p += 2;
    } else if (std::strncmp(p, "%s", 2) == 0) {
      const char* s = va_arg(arguments, const char*);
      err += s != nullptr ? s : "(null)";
      p += 1;
    } else if (p[1] == '%') {
      err += '%';
      p += 1;
    } else {
      std::abort();  // a conversion the fake does not know: the test must not pass silently
    }
  }
  va_end(arguments);
}

void crt_exit(int code) {
  call("exit", std::to_string(code));
  throw fake::Ended{fake::Ended::Kind::exit, code};
}

void crt_abort() {
  call("abort");
  throw fake::Ended{fake::Ended::Kind::abort, 3};
}

void* crt_malloc(size_t size) {
  if (call("malloc", std::to_string(size))) return nullptr;
  return std::malloc(size);
}

void crt_free(void* block) { std::free(block); }

Blob attached_payload() {
  call("attached_payload");
  auto& w = world();
  if (!w.blob_present) return {nullptr, 0};
  return {w.blob.data(), w.blob.size()};
}

}  // namespace sys
