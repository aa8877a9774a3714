// The seam, in memory: each wrapper starts with the one guard `Call` (model.h), which logs
// the call, decides whether an injected failure hits it and fires after_call with the same
// line when the wrapper returns. A new wrapper does the same and adds its name to the
// seam's names in model.cpp.
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "format/cache_record.h"
#include "format/spec_slot.h"
#include "tests/fake/model.h"

namespace {

using fake::Call;
using fake::utf8;
using fake::world;

std::string number(uint64_t value) { return std::to_string(value); }

}  // namespace

namespace sys {

uint32_t get_environment_variable(const char16_t* name, char16_t* buffer, uint32_t size) {
  Call call("GetEnvironmentVariableW", utf8(name));
  if (call.fails()) return 0;
  auto it = fake::find_variable(name);
  if (it == world().environment.end() || it->second.empty()) {
    world().last_error = 203;  // ERROR_ENVVAR_NOT_FOUND
    return 0;
  }
  return fake::copy_out(it->second, buffer, size);
}

bool set_environment_variable(const char16_t* name, const char16_t* value) {
  Call call("SetEnvironmentVariableW", utf8(name) + "=" + utf8(fake::text(value)));
  if (call.fails()) return false;
  auto it = fake::find_variable(name);
  if (it != world().environment.end()) world().environment.erase(it);
  if (value != nullptr) world().environment[name] = value;
  return true;
}

uint32_t get_temp_path(uint32_t room, char16_t* buffer) {
  Call call("GetTempPathW", number(room));
  if (call.fails()) return 0;
  return fake::copy_out(world().temp_path, buffer, room);
}

uint32_t get_current_process_id() {
  Call call("GetCurrentProcessId");
  return world().process_id;
}

bool gen_random(void* buffer, uint32_t length) {
  Call call("RtlGenRandom", number(length));
  if (call.fails()) return false;
  // The next bytes of the world's sequence, from the start again when it runs out.
  auto& w = world();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < length; ++i) {
    out[i] =
        w.random_bytes.empty() ? 0 : w.random_bytes[w.random_position++ % w.random_bytes.size()];
  }
  return true;
}

int64_t get_system_time_as_file_time() {
  Call call("GetSystemTimeAsFileTime");
  return world().file_time;
}

uint32_t get_full_path_name(const char16_t* path, uint32_t size, char16_t* buffer) {
  Call call("GetFullPathNameW", utf8(path) + " " + number(size));
  if (call.fails()) return 0;
  return fake::copy_out(fake::absolute_path(path), buffer, size);
}

bool get_user_profile_directory(char16_t* buffer, uint32_t size) {
  Call call("GetUserProfileDirectoryW", number(size));
  if (call.fails()) return false;
  auto it = world().shell_folders.find(csidl_profile);
  if (it == world().shell_folders.end() || it->second.size() + 1 > size) return false;
  fake::copy_out(it->second, buffer, size);
  return true;
}

int32_t sh_get_folder_path(int csidl, uint32_t flags, char16_t* buffer) {
  Call call("SHGetFolderPathW", std::to_string(csidl) + " " + number(flags));
  if (call.fails()) return static_cast<int32_t>(0x80004005);  // E_FAIL
  auto it = world().shell_folders.find(csidl);
  if (it == world().shell_folders.end()) return static_cast<int32_t>(0x80070002);
  if (it->second.size() + 1 > max_path) return static_cast<int32_t>(0x8007007A);
  fake::copy_out(it->second, buffer, max_path);
  return s_ok;
}

uint32_t get_module_file_name(char16_t* buffer, uint32_t size) {
  Call call("GetModuleFileNameW", number(size));
  if (call.fails()) return 0;
  const std::u16string& name = world().module_file_name;
  if (name.size() + 1 > size) {
    // Cut to the buffer like the real call: size - 1 units, a terminator, and size returned.
    std::memcpy(buffer, name.data(), (size - 1) * sizeof(char16_t));
    buffer[size - 1] = 0;
    return size;
  }
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  return static_cast<uint32_t>(name.size());
}

}  // namespace sys

namespace {

// CreateFileW's model, with or without a descriptor for a file it creates.
sys::Handle open_or_create(const char16_t* path, uint32_t access, uint32_t share,
                           uint32_t disposition, uint32_t flags_and_attributes,
                           const uint8_t* descriptor, uint32_t length) {
  using namespace sys;
  std::u16string p = fake::plain_form(path);
  const uint32_t mapped = fake::file_access_of(access);
  if (disposition == open_existing) {
    p = fake::resolve_links(p, (flags_and_attributes & file_flag_open_reparse_point) != 0);
    if (!fake::exists(p)) {
      world().last_error = error_file_not_found;
      return invalid_handle;
    }
    if (!fake::sharing_allows(p, mapped, share)) {
      world().last_error = error_sharing_violation;
      return invalid_handle;
    }
    fake::HandleEntry entry{fake::HandleKind::file_for_query, p, 0};
    entry.access = mapped;
    entry.share = share;
    return fake::new_handle(std::move(entry));
  }
  // A link on the way is followed, as the system does; CREATE_NEW fails on anything that
  // exists at the name itself, a link included.
  p = fake::resolve_links(p, disposition == create_new);
  if (!fake::directory_exists(fake::parent_of(p))) {
    world().last_error = error_path_not_found;
    return invalid_handle;
  }
  if (disposition == create_new && fake::exists(p)) {
    world().last_error = error_file_exists;
    return invalid_handle;
  }
  if (world().directories.count(p)) {
    world().last_error = error_access_denied;
    return invalid_handle;
  }
  if (!fake::sharing_allows(p, mapped, share)) {
    world().last_error = error_sharing_violation;
    return invalid_handle;
  }
  // A file that is replaced keeps its security; only a new one gets it.
  if (!world().files.count(p)) {
    world().descriptors[p] = fake::descriptor_for_new(p, false, descriptor, length);
  }
  world().files[p].clear();
  fake::HandleEntry entry{fake::HandleKind::file_for_writing, p, 0};
  entry.access = mapped;
  entry.share = share;
  return fake::new_handle(std::move(entry));
}

}  // namespace

namespace sys {

Handle create_file(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                   uint32_t flags_and_attributes) {
  Call call("CreateFileW", utf8(path) + " " + number(access) + " " + number(share) + " " +
                               number(disposition) + " " + number(flags_and_attributes));
  if (call.fails()) return invalid_handle;
  return open_or_create(path, access, share, disposition, flags_and_attributes, nullptr, 0);
}

Handle create_file_with_descriptor(const char16_t* path, uint32_t access, uint32_t share,
                                   uint32_t disposition, uint32_t flags_and_attributes,
                                   const uint8_t* descriptor, uint32_t length) {
  Call call("CreateFileW", utf8(path) + " " + number(access) + " " + number(share) + " " +
                               number(disposition) + " " + number(flags_and_attributes));
  if (call.fails()) return invalid_handle;
  return open_or_create(path, access, share, disposition, flags_and_attributes, descriptor, length);
}

void* get_proc_address(Module module, const char* name) {
  Call call("GetProcAddress", name);
  if (call.fails()) return nullptr;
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
  Call call("GetShortPathNameW", utf8(path) + " " + number(size));
  if (call.fails()) return 0;
  std::u16string p = path;
  auto it = world().short_paths.find(p);
  const std::u16string* short_form = nullptr;
  if (it != world().short_paths.end()) {
    short_form = &it->second;
  } else if (fake::directory_exists(p) || world().files.count(p)) {
    short_form = &p;
  } else {
    world().last_error = error_file_not_found;
    return 0;
  }
  if (buffer == nullptr || short_form->size() + 1 > size) {
    return static_cast<uint32_t>(short_form->size() + 1);
  }
  return fake::copy_out(*short_form, buffer, size);
}

bool get_file_identity(Handle file, FileIdentity* identity) {
  fake::HandleEntry* entry = fake::lookup(file);
  Call call("GetFileInformationByHandle", "identity " + utf8(entry ? entry->path : u"?"));
  if (call.fails()) return false;
  if (entry == nullptr) {
    world().last_error = error_invalid_handle;
    return false;
  }
  *identity = fake::identity_of(entry->path);
  return true;
}

bool close_handle(Handle handle) {
  fake::HandleEntry* entry = fake::lookup(handle);
  Call call("CloseHandle", entry ? utf8(entry->path) : "?");
  if (entry == nullptr) {
    world().last_error = 6;  // ERROR_INVALID_HANDLE
    return false;
  }
  entry->closed = true;
  if (entry->kind == fake::HandleKind::mutex) {
    auto it = world().mutexes.find(entry->path);
    if (it != world().mutexes.end() && --it->second.handles_here <= 0) {
      // A holder that closes its last handle without releasing abandons the mutex.
      if (it->second.owned_here) {
        it->second.owned_here = false;
        it->second.abandoned = true;
      }
      if (it->second.handles_elsewhere <= 0 && !it->second.abandoned) world().mutexes.erase(it);
    }
  }
  if (entry->kind == fake::HandleKind::event) {
    auto it = world().events.find(entry->path);
    // A name lives while any handle to it is open, here or in another process.
    if (it != world().events.end() && --it->second.handles_here <= 0 &&
        it->second.handles_elsewhere <= 0) {
      world().events.erase(it);
    }
  }
  if (entry->delete_on_close) {
    auto& w = world();
    if (!w.links.erase(entry->path) && !w.directories.erase(entry->path)) {
      w.files.erase(entry->path);
    }
    w.read_only.erase(entry->path);
    w.descriptors.erase(entry->path);
  }
  return true;
}

Handle open_process(uint32_t access, bool inherit_handle, uint32_t process_id) {
  Call call("OpenProcess",
            number(access) + " " + number(inherit_handle) + " " + number(process_id));
  if (call.fails()) return nullptr;
  if (!world().processes.count(process_id) && !world().exited_processes.count(process_id)) {
    world().last_error = 87;  // ERROR_INVALID_PARAMETER
    return nullptr;
  }
  return fake::new_handle({fake::HandleKind::process, u"", process_id});
}

uint32_t get_module_file_name_ex(Handle process, char16_t* buffer, uint32_t size) {
  fake::HandleEntry* entry = fake::lookup(process);
  Call call("K32GetModuleFileNameExW", number(size));
  if (call.fails() || entry == nullptr) return 0;
  if (world().exited_processes.count(entry->process_id)) {
    world().last_error = error_access_denied;
    return 0;
  }
  const std::u16string& image = world().processes[entry->process_id];
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(image.size(), size - 1));
  std::memcpy(buffer, image.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return n;
}

bool set_default_dll_directories(uint32_t flags) {
  Call call("SetDefaultDllDirectories", number(flags));
  return !call.fails();
}

bool set_dll_directory(const char16_t* path) {
  Call call("SetDllDirectoryW", "\"" + utf8(fake::text(path)) + "\"");
  return !call.fails();
}

void* add_dll_directory(const char16_t* path) {
  Call call("AddDllDirectory", utf8(path));
  if (call.fails()) return nullptr;
  world().dll_directories.push_back(path);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(world().dll_directories.size()));
}

Module load_library_ex(const char16_t* path, uint32_t flags) {
  Call call("LoadLibraryExW", utf8(path) + " " + number(flags));
  if (call.fails()) return nullptr;
  auto it = world().dlls.find(path);
  if (it == world().dlls.end()) {
    world().last_error = 126;  // ERROR_MOD_NOT_FOUND
    return nullptr;
  }
  // The loader opens the file for execute and read data (SYNCHRONIZE too), sharing read and
  // delete, and meets every other open of it like any other open.
  constexpr uint32_t loader_access = file_execute | file_read_data | synchronize;
  if (!fake::sharing_allows(fake::plain_form(path), loader_access,
                            file_share_read | file_share_delete)) {
    world().last_error = error_sharing_violation;
    return nullptr;
  }
  return &it->second;
}

namespace {

// CreateDirectoryW's model: links on the way are followed, anything at the name exists.
bool make_directory(const std::u16string& path, const uint8_t* descriptor, uint32_t length) {
  std::u16string p = fake::resolve_links(path, true);
  if (fake::exists(p)) {
    world().last_error = error_already_exists;
    return false;
  }
  if (!fake::directory_exists(fake::parent_of(p))) {
    world().last_error = error_path_not_found;
    return false;
  }
  world().descriptors[p] = fake::descriptor_for_new(p, true, descriptor, length);
  world().directories.insert(p);
  return true;
}

}  // namespace

bool create_directory(const char16_t* path) {
  Call call("CreateDirectoryW", utf8(path));
  if (call.fails()) return false;
  return make_directory(path, nullptr, 0);
}

bool create_directory_with_descriptor(const char16_t* path, const uint8_t* descriptor,
                                      uint32_t length) {
  Call call("CreateDirectoryW", utf8(path));
  if (call.fails()) return false;
  return make_directory(path, descriptor, length);
}

bool get_current_user_sid(uint8_t* sid, uint32_t capacity, uint32_t* length) {
  Call call("GetTokenInformation");
  if (call.fails()) return false;
  const std::vector<uint8_t>& user = world().user_sid;
  if (user.size() > capacity) {
    world().last_error = 122;  // ERROR_INSUFFICIENT_BUFFER
    return false;
  }
  std::memcpy(sid, user.data(), user.size());
  *length = static_cast<uint32_t>(user.size());
  return true;
}

uint32_t get_file_security(Handle file, uint8_t* buffer, uint32_t size) {
  fake::HandleEntry* entry = fake::lookup(file);
  Call call("GetKernelObjectSecurity", utf8(entry ? entry->path : u"?"));
  if (call.fails() || entry == nullptr) return 0;
  std::vector<uint8_t> descriptor = fake::descriptor_of(entry->path);
  if (descriptor.size() > size) {
    world().last_error = 122;  // ERROR_INSUFFICIENT_BUFFER
    return 0;
  }
  std::memcpy(buffer, descriptor.data(), descriptor.size());
  return static_cast<uint32_t>(descriptor.size());
}

bool read_file(Handle file, void* data, uint32_t length, uint32_t* read) {
  fake::HandleEntry* entry = fake::lookup(file);
  Call call("ReadFile", number(length));
  *read = 0;
  if (call.fails() || entry == nullptr) return false;
  auto it = world().files.find(entry->path);
  if (it == world().files.end()) {
    world().last_error = error_access_denied;  // a directory has no data to read
    return false;
  }
  const std::string& content = it->second;
  size_t count =
      std::min<size_t>(length, content.size() - std::min(entry->read_position, content.size()));
  std::memcpy(data, content.data() + entry->read_position, count);
  entry->read_position += count;
  *read = static_cast<uint32_t>(count);
  return true;
}

bool read_file_at(Handle file, uint64_t offset, void* data, uint32_t length, uint32_t* read) {
  fake::HandleEntry* entry = fake::lookup(file);
  Call call("ReadFile", "at " + number(offset) + " " + number(length));
  *read = 0;
  if (call.fails() || entry == nullptr) return false;
  auto it = world().files.find(entry->path);
  if (it == world().files.end()) {
    world().last_error = error_access_denied;
    return false;
  }
  const std::string& content = it->second;
  if (offset >= content.size()) return true;  // at or past the end: nothing, no error
  size_t count = std::min<size_t>(length, content.size() - offset);
  std::memcpy(data, content.data() + offset, count);
  *read = static_cast<uint32_t>(count);
  return true;
}

bool delete_file(const char16_t* path) {
  Call call("DeleteFileW", utf8(path));
  if (call.fails()) return false;
  auto& w = world();
  std::u16string p = fake::resolve_links(fake::plain_form(path), true);
  if (w.links.count(p) && !w.links[p].directory) {
    w.links.erase(p);
    return true;
  }
  if (!w.files.count(p)) {
    w.last_error =
        w.directories.count(p) || w.links.count(p) ? error_access_denied : error_file_not_found;
    return false;
  }
  // DeleteFileW opens the file for DELETE, sharing everything.
  if (!fake::sharing_allows(p, delete_access,
                            file_share_read | file_share_write | file_share_delete)) {
    w.last_error = error_sharing_violation;
    return false;
  }
  if (w.read_only.count(p)) {
    w.last_error = error_access_denied;
    return false;
  }
  w.files.erase(p);
  w.descriptors.erase(p);
  w.times.erase(p);
  return true;
}

bool write_file(Handle file, const void* data, uint32_t length, uint32_t* written) {
  fake::HandleEntry* entry = fake::lookup(file);
  Call call("WriteFile", number(length));
  *written = 0;
  if (call.fails() || entry == nullptr) return false;
  // A disk that fills up: what fits is written and counted, and the call still succeeds.
  uint32_t fits = static_cast<uint32_t>(std::min<uint64_t>(length, world().write_room));
  world().write_room -= fits;
  world().files[entry->path].append(static_cast<const char*>(data), fits);
  *written = fits;
  return true;
}

uint32_t get_last_error() { return world().last_error; }

Handle get_std_handle(uint32_t which) {
  Call call("GetStdHandle", std::to_string(static_cast<int32_t>(which)));
  return reinterpret_cast<Handle>(static_cast<uintptr_t>(0x100 + (0u - which)));
}

bool create_process(const char16_t* application, char16_t* command_line, bool inherit_handles,
                    uint32_t creation_flags, const StartupInfo& startup,
                    ProcessInformation* created) {
  Call call("CreateProcessW", utf8(fake::text(application)));
  created->process = created->thread = nullptr;
  if (call.fails()) return false;
  // The system opens the image for execute, sharing reading and deleting.
  if (application != nullptr &&
      !fake::sharing_allows(fake::resolve_links(fake::plain_form(application), false),
                            file_execute | synchronize, file_share_read | file_share_delete)) {
    world().last_error = error_sharing_violation;
    return false;
  }
  world().launches.push_back({fake::text(application), fake::text(command_line), inherit_handles,
                              creation_flags, startup});
  created->process = fake::new_handle({fake::HandleKind::process, u"child", 0});
  created->thread = fake::new_handle({fake::HandleKind::thread, u"child thread", 0});
  return true;
}

uint32_t wait_for_single_object(Handle handle, uint32_t milliseconds) {
  fake::HandleEntry* entry = fake::lookup(handle);
  Call call("WaitForSingleObject", number(milliseconds));
  if (call.fails() || entry == nullptr) return 0xFFFFFFFF;  // WAIT_FAILED
  auto& child = world().child;
  if (entry->kind == fake::HandleKind::process && entry->process_id != 0) {
    // Another process than the child: signalled once it has ended.
    return world().exited_processes.count(entry->process_id) ? wait_object_0 : wait_timeout;
  }
  if (entry->kind == fake::HandleKind::event) {
    auto it = world().events.find(entry->path);
    return it != world().events.end() && it->second.signalled ? wait_object_0 : wait_timeout;
  }
  if (entry->kind == fake::HandleKind::mutex) {
    auto& mutex = world().mutexes[entry->path];
    if (mutex.owned_elsewhere) return wait_timeout;
    mutex.owned_here = true;
    if (mutex.abandoned) {
      mutex.abandoned = false;
      return wait_abandoned;
    }
    return wait_object_0;
  }
  if (child.ignores_events && !child.terminated && milliseconds != infinite) return wait_timeout;
  return wait_object_0;
}

bool get_exit_code_process(Handle process, uint32_t* exit_code) {
  fake::HandleEntry* entry = fake::lookup(process);
  Call call("GetExitCodeProcess");
  if (call.fails() || entry == nullptr) return false;
  auto& child = world().child;
  *exit_code = child.terminated ? child.terminated_with : child.exit_code;
  return true;
}

bool terminate_process(Handle process, uint32_t exit_code) {
  fake::HandleEntry* entry = fake::lookup(process);
  Call call("TerminateProcess", number(exit_code));
  if (call.fails() || entry == nullptr) return false;
  world().child.terminated = true;
  world().child.terminated_with = exit_code;
  return true;
}

bool set_console_ctrl_handler(CtrlHandlerFn handler, bool add) {
  Call call("SetConsoleCtrlHandler", number(add));
  if (call.fails()) return false;
  world().ctrl_handler = add ? handler : nullptr;
  return true;
}

uint32_t get_file_attributes(const char16_t* path) {
  std::u16string p = path;
  Call call("GetFileAttributesW", utf8(p));
  if (call.fails()) return invalid_file_attributes;
  uint32_t attributes = fake::attributes_of(fake::resolve_links(fake::plain_form(p), true));
  if (attributes == invalid_file_attributes) world().last_error = error_file_not_found;
  return attributes;
}

void sleep(uint32_t milliseconds) {
  Call call("Sleep", number(milliseconds));
  world().slept_ms += milliseconds;
}

Handle find_first_file(const char16_t* pattern, FindData* found) {
  Call call("FindFirstFileExW", utf8(pattern));
  if (call.fails()) return invalid_handle;
  const fake::World& w = world();
  std::u16string p = fake::plain_form(pattern);
  fake::HandleEntry search{fake::HandleKind::search, p, 0};
  const size_t last = p.rfind(u'\\');
  const std::u16string name_pattern = last == std::u16string::npos ? p : p.substr(last + 1);
  if (name_pattern.find_first_of(u"*?") != std::u16string::npos) {
    // A listing: the directory as the system finds it, links on the way followed; "." and
    // ".." come first, as far as the pattern takes them.
    std::u16string directory = fake::resolve_links(p.substr(0, last), false);
    if (fake::directory_exists(directory)) {
      for (const char16_t* dots : {u".", u".."}) {
        if (fake::matches_pattern(name_pattern, dots)) {
          search.listing.push_back(fake::found_entry(dots, file_attribute_directory));
        }
      }
      std::set<std::u16string> children;
      auto add = [&](const std::u16string& path) {
        if (fake::parent_of(path) == directory &&
            fake::matches_pattern(name_pattern, path.substr(directory.size() + 1))) {
          children.insert(path);
        }
      };
      for (const auto& d : w.directories) add(d);
      for (const auto& f : w.files) add(f.first);
      for (const auto& l : w.links) add(l.first);
      for (const auto& child : children) {
        search.listing.push_back(
            fake::found_entry(child.substr(directory.size() + 1), fake::attributes_of(child)));
        auto file = w.files.find(child);
        if (file != w.files.end() && !w.links.count(child)) {
          search.listing.back().size = file->second.size();
        }
        auto time = w.times.find(child);
        if (time != w.times.end()) {
          search.listing.back().creation_time = search.listing.back().last_write_time =
              time->second;
        }
      }
    }
  } else {
    std::u16string entry = fake::resolve_links(p, true);
    if (fake::exists(entry)) {
      search.listing.push_back(
          fake::found_entry(entry.substr(entry.rfind(u'\\') + 1), fake::attributes_of(entry)));
      auto file = w.files.find(entry);
      if (file != w.files.end() && !w.links.count(entry)) {
        search.listing.back().size = file->second.size();
      }
      auto time = w.times.find(entry);
      if (time != w.times.end()) {
        search.listing.back().creation_time = search.listing.back().last_write_time = time->second;
      }
    }
  }
  if (search.listing.empty()) {
    world().last_error = error_file_not_found;
    return invalid_handle;
  }
  *found = search.listing[0];
  search.next = 1;
  return fake::new_handle(std::move(search));
}

bool find_next_file(Handle search, FindData* found) {
  fake::HandleEntry* entry = fake::lookup(search);
  Call call("FindNextFileW");
  if (call.fails() || entry == nullptr) return false;
  if (entry->next >= entry->listing.size()) {
    world().last_error = 18;  // ERROR_NO_MORE_FILES
    return false;
  }
  *found = entry->listing[entry->next++];
  return true;
}

bool find_close(Handle search) {
  fake::HandleEntry* entry = fake::lookup(search);
  Call call("FindClose");
  if (entry == nullptr) return false;
  entry->closed = true;
  return true;
}

uint32_t get_final_path_name_by_handle(Handle file, char16_t* buffer, uint32_t size) {
  fake::HandleEntry* entry = fake::lookup(file);
  Call call("GetFinalPathNameByHandleW",
            utf8(entry ? entry->path : u"?") + " " + number(size) + " 0");
  if (call.fails() || entry == nullptr) return 0;
  auto it = world().final_paths.find(entry->path);
  const std::u16string& path = entry->path;
  std::u16string final_path = it != world().final_paths.end() ? it->second
                              : path.rfind(u"\\\\", 0) == 0   ? u"\\\\?\\UNC\\" + path.substr(2)
                                                              : u"\\\\?\\" + path;
  return fake::copy_out(final_path, buffer, size);
}

uint32_t get_file_attributes_by_handle(Handle file) {
  fake::HandleEntry* entry = fake::lookup(file);
  Call call("GetFileInformationByHandle", utf8(entry ? entry->path : u"?"));
  if (call.fails() || entry == nullptr) return invalid_file_attributes;
  return fake::attributes_of(entry->path);
}

bool set_delete_disposition(Handle file) {
  fake::HandleEntry* entry = fake::lookup(file);
  Call call("SetFileInformationByHandle", "disposition " + utf8(entry ? entry->path : u"?"));
  if (call.fails() || entry == nullptr) return false;
  auto& w = world();
  if (w.read_only.count(entry->path)) {
    w.last_error = error_access_denied;
    return false;
  }
  if (!w.links.count(entry->path) && fake::holds_anything(entry->path)) {
    w.last_error = error_dir_not_empty;
    return false;
  }
  entry->delete_on_close = true;
  return true;
}

bool set_file_attributes_by_handle(Handle file, uint32_t attributes) {
  fake::HandleEntry* entry = fake::lookup(file);
  Call call("SetFileInformationByHandle", "attributes " + number(attributes));
  if (call.fails() || entry == nullptr) return false;
  if (attributes & file_attribute_readonly) {
    world().read_only.insert(entry->path);
  } else {
    world().read_only.erase(entry->path);
  }
  return true;
}

uint32_t format_message(uint32_t flags, uint32_t message_id, uint32_t language_id,
                        char** allocated_text) {
  Call call("FormatMessageA", number(flags) + " " + number(message_id) + " " + number(language_id));
  *allocated_text = nullptr;
  if (call.fails()) return 0;
  auto it = world().system_texts.find(message_id);
  if (it == world().system_texts.end()) return 0;
  auto& buffer = world().message_buffers.emplace_back(it->second.begin(), it->second.end());
  buffer.push_back('\0');
  *allocated_text = buffer.data();
  return static_cast<uint32_t>(it->second.size());
}

uint32_t ansi_to_wide(const char* text, char16_t* buffer, uint32_t capacity) {
  Call call("MultiByteToWideChar");
  // The fake's 8-bit texts are UTF-8, as its fprintf writes UTF-16 text.
  std::u16string wide = fake::utf16(text);
  if (wide.size() + 1 > capacity) return 0;
  fake::copy_out(wide, buffer, capacity);
  return static_cast<uint32_t>(wide.size() + 1);
}

uint32_t get_system_directory(char16_t* buffer, uint32_t size) {
  Call call("GetSystemDirectoryW", number(size));
  if (call.fails()) return 0;
  return fake::copy_out(world().system_directory, buffer, size);
}

uint16_t image_machine() {
  Call call("image_machine");
  return world().machine;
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

bool crt_puts(const char* text) {
  Call call("puts");
  if (!world().out_usable) return false;
  world().out += text;
  world().out += '\n';
  return true;
}

// The three conversions the launcher uses, with Windows' meaning: %ld is 32 bits wide.
bool crt_fprintf_stderr(const char* format, ...) {
  Call call("fprintf");
  va_list arguments;
  va_start(arguments, format);
  std::string line;
  std::string& err = line;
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
  if (!world().err_usable) return false;
  world().err += line;
  return true;
}

void crt_exit(int code) {
  Call call("exit", std::to_string(code));
  call.finish();
  throw fake::Ended{fake::Ended::Kind::exit, code};
}

void crt_abort() {
  Call call("abort");
  call.finish();
  throw fake::Ended{fake::Ended::Kind::abort, 3};
}

void* crt_malloc(size_t size) {
  Call call("malloc", number(size));
  if (call.fails()) return nullptr;
  void* block = std::malloc(size);
  if (block != nullptr) world().live_blocks[block] = size;
  return block;
}

void crt_free(void* block) {
  world().live_blocks.erase(block);
  std::free(block);
}

bool unpack_directory_spec_slot(char16_t* spec) {
  Call call("unpack_directory_spec_slot");
  if (!world().spec_slot_terminated) return false;
  // A slot holds no more than its capacity, as the image's does.
  if (world().spec_slot.size() + 1 > payload::spec_slot_capacity) std::abort();
  std::copy(world().spec_slot.begin(), world().spec_slot.end(), spec);
  spec[world().spec_slot.size()] = 0;
  return true;
}

Handle create_job_object() {
  Call call("CreateJobObjectW");
  if (call.fails()) return nullptr;
  return fake::new_handle({fake::HandleKind::job, u"job", 0});
}

bool set_job_limit_flags(Handle job, uint32_t limit_flags) {
  fake::HandleEntry* entry = fake::lookup(job);
  Call call("SetInformationJobObject", number(limit_flags));
  return !call.fails() && entry != nullptr;
}

bool assign_process_to_job_object(Handle job, Handle process) {
  fake::HandleEntry* job_entry = fake::lookup(job);
  fake::HandleEntry* process_entry = fake::lookup(process);
  Call call("AssignProcessToJobObject");
  if (call.fails() || job_entry == nullptr || process_entry == nullptr) return false;
  world().child_in_job = true;
  return true;
}

uint32_t resume_thread(Handle thread) {
  fake::HandleEntry* entry = fake::lookup(thread);
  Call call("ResumeThread");
  if (call.fails() || entry == nullptr) return 0xFFFFFFFF;
  world().child_resumed = true;
  return 1;
}

Handle create_thread(ThreadFn routine, void* argument) {
  Call call("CreateThread");
  if (call.fails()) return nullptr;
  // Not run here: a test runs what was started when it wants to (run_started_threads).
  world().started_threads.push_back({routine, argument});
  return fake::new_handle({fake::HandleKind::thread, u"thread", 0});
}

Handle create_event(const char16_t* name) {
  Call call("CreateEventW", utf8(name));
  if (call.fails()) return nullptr;
  auto [it, created] = world().events.try_emplace(name);
  ++it->second.handles_here;
  world().last_error = created ? 0 : error_already_exists;
  return fake::new_handle({fake::HandleKind::event, name, 0});
}

Handle open_event(uint32_t access, const char16_t* name) {
  Call call("OpenEventW", number(access) + " " + utf8(name));
  if (call.fails()) return nullptr;
  auto it = world().events.find(name);
  if (it == world().events.end()) {
    world().last_error = error_file_not_found;
    return nullptr;
  }
  if (it->second.foreign) {
    world().last_error = error_access_denied;
    return nullptr;
  }
  ++it->second.handles_here;
  return fake::new_handle({fake::HandleKind::event, name, 0});
}

Handle create_mutex(const char16_t* name) {
  Call call("CreateMutexW", utf8(name));
  if (call.fails()) return nullptr;
  auto [it, created] = world().mutexes.try_emplace(name);
  if (it->second.foreign) {
    world().last_error = error_access_denied;
    return nullptr;
  }
  ++it->second.handles_here;
  world().last_error = created ? 0 : error_already_exists;
  return fake::new_handle({fake::HandleKind::mutex, name, 0});
}

bool release_mutex(Handle mutex) {
  fake::HandleEntry* entry = fake::lookup(mutex);
  Call call("ReleaseMutex", entry ? utf8(entry->path) : "?");
  if (call.fails() || entry == nullptr || entry->kind != fake::HandleKind::mutex) return false;
  auto it = world().mutexes.find(entry->path);
  if (it == world().mutexes.end() || !it->second.owned_here) {
    world().last_error = 288;  // ERROR_NOT_OWNER
    return false;
  }
  it->second.owned_here = false;
  return true;
}

// A rename within the volume: the entry and everything below it move, descriptors and all.
// Nothing at `to` is replaced.
bool move_file(const char16_t* from, const char16_t* to) {
  Call call("MoveFileExW", utf8(from) + " " + utf8(to));
  if (call.fails()) return false;
  auto& w = world();
  const std::u16string source = fake::plain_form(from);
  const std::u16string target = fake::plain_form(to);
  if (!fake::exists(source)) {
    w.last_error = error_file_not_found;
    return false;
  }
  if (fake::exists(target)) {
    w.last_error = error_already_exists;
    return false;
  }
  if (!fake::directory_exists(fake::parent_of(target))) {
    w.last_error = error_path_not_found;
    return false;
  }
  auto moved = [&](const std::u16string& path) { return target + path.substr(source.size()); };
  auto move_keys = [&](auto& table) {
    std::vector<std::u16string> keys;
    for (const auto& item : table) {
      if (fake::under(item.first, source)) keys.push_back(item.first);
    }
    for (const auto& key : keys) {
      auto node = table.extract(key);
      node.key() = moved(key);
      table.insert(std::move(node));
    }
  };
  std::set<std::u16string> directories;
  for (const auto& d : w.directories) directories.insert(fake::under(d, source) ? moved(d) : d);
  w.directories = std::move(directories);
  std::set<std::u16string> read_only;
  for (const auto& r : w.read_only) read_only.insert(fake::under(r, source) ? moved(r) : r);
  w.read_only = std::move(read_only);
  move_keys(w.files);
  move_keys(w.links);
  move_keys(w.descriptors);
  move_keys(w.times);
  return true;
}

bool get_token_elevation(bool* elevated) {
  Call call("GetTokenInformation", "TokenElevation");
  if (call.fails()) return false;
  *elevated = world().elevated;
  return true;
}

bool attached_cache_record(payload::CacheRecord* copy) {
  Call call("attached_cache_record");
  auto& w = world();
  std::memset(copy, 0, sizeof *copy);
  if (w.cache_record.empty()) return false;
  std::memcpy(copy, w.cache_record.data(), std::min(w.cache_record.size(), sizeof *copy));
  return (copy->flags & payload::cache_flag_on) != 0;
}

Blob image_data(uint32_t rva, uint32_t length) {
  Call call("image_data", number(rva));
  auto& w = world();
  if (rva == 0) return {nullptr, 0};
  // The fake's image holds the index alone; a length past it is cut to what is there.
  return {w.cache_index.data(), std::min<size_t>(length, w.cache_index.size())};
}

bool set_process_shutdown_parameters(uint32_t level, uint32_t flags) {
  Call call("SetProcessShutdownParameters", number(level) + " " + number(flags));
  if (call.fails()) return false;
  world().shutdown_level = level;
  world().shutdown_flags = flags;
  return true;
}

bool load_user32() {
  Call call("LoadLibraryExW", "user32.dll " + number(load_library_search_system32));
  if (call.fails()) return false;
  world().user32_loaded = true;
  return true;
}

namespace {

// The fake's user32 is there only once loaded, as the real one's functions are.
void require_user32(const char* function) {
  if (!world().user32_loaded) {
    throw std::logic_error(std::string(function) + " before load_user32()");
  }
}

fake::World::Window* window_of(Window window) {
  auto index = reinterpret_cast<uintptr_t>(window);
  auto& windows = world().windows;
  return index >= 1 && index <= windows.size() ? &windows[index - 1] : nullptr;
}

}  // namespace

bool message_box(const char16_t* title, const char16_t* text) {
  Call call("MessageBoxW", utf8(title));
  require_user32("MessageBoxW");
  if (call.fails()) return false;
  world().message_boxes.push_back({title, text});
  return true;
}

bool register_window_class(const char16_t* class_name, WindowProcFn procedure) {
  Call call("RegisterClassW", utf8(class_name));
  require_user32("RegisterClassW");
  if (call.fails()) return false;
  return world().window_classes.emplace(class_name, procedure).second;
}

Window create_window(const char16_t* class_name) {
  Call call("CreateWindowExW", utf8(class_name));
  require_user32("CreateWindowExW");
  if (call.fails() || world().window_classes.count(class_name) == 0) return nullptr;
  world().windows.push_back({class_name, nullptr});
  return reinterpret_cast<Window>(static_cast<uintptr_t>(world().windows.size()));
}

void set_window_user_data(Window window, void* data) {
  Call call("SetWindowLongPtrW");
  require_user32("SetWindowLongPtrW");
  if (fake::World::Window* entry = window_of(window)) entry->user_data = data;
}

void* get_window_user_data(Window window) {
  Call call("GetWindowLongPtrW");
  require_user32("GetWindowLongPtrW");
  fake::World::Window* entry = window_of(window);
  return entry != nullptr ? entry->user_data : nullptr;
}

intptr_t def_window_proc(Window /*window*/, uint32_t message, uintptr_t /*wparam*/,
                         intptr_t /*lparam*/) {
  Call call("DefWindowProcW", number(message));
  require_user32("DefWindowProcW");
  return 0;
}

void run_message_loop() {
  require_user32("GetMessageW");
  // Copied: a message's handling may look at the world, and tests add to it meanwhile.
  const std::vector<fake::World::WindowMessage> messages = world().window_messages;
  for (const fake::World::WindowMessage& message : messages) {
    {
      Call call("GetMessageW", number(message.message));
      if (call.fails()) return;
    }
    for (size_t index = 1; index <= world().windows.size(); ++index) {
      const fake::World::Window window = world().windows[index - 1];
      WindowProcFn procedure = world().window_classes.at(window.class_name);
      intptr_t answer;
      {
        Call call("DispatchMessageW", number(message.message) + " " + number(message.wparam));
        answer = procedure(reinterpret_cast<Window>(index), message.message, message.wparam,
                           message.lparam);
      }
      world().window_answers.push_back(answer);
    }
  }
  Call call("GetMessageW", "WM_QUIT");
}

Blob attached_payload() {
  Call call("attached_payload");
  auto& w = world();
  if (!w.blob_present) return {nullptr, 0};
  return {w.blob.data(), w.blob.size()};
}

}  // namespace sys
