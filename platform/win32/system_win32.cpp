// The Win32 side of the seam: each function makes exactly the call its declaration in
// platform/system.h names. Those that must do more, for a reason of the system they run on,
// are in system_win32_compat.cpp. wchar_t is 16 bits here, so UTF-16 text passes as it is.
#include "platform/system.h"

// K32GetModuleFileNameExW lives in kernel32 from Windows 7 on; PSAPI_VERSION 2 names it.
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 passes through unconverted");

namespace {
wchar_t* w(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
const wchar_t* w(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
}  // namespace

namespace sys {

uint32_t get_environment_variable(const char16_t* name, char16_t* buffer, uint32_t size) {
  return GetEnvironmentVariableW(w(name), w(buffer), size);
}

bool set_environment_variable(const char16_t* name, const char16_t* value) {
  return SetEnvironmentVariableW(w(name), w(value)) != 0;
}

uint32_t get_temp_path(uint32_t room, char16_t* buffer) { return GetTempPathW(room, w(buffer)); }

uint32_t get_current_process_id() { return GetCurrentProcessId(); }

int64_t get_system_time_as_file_time() {
  FILETIME time;
  GetSystemTimeAsFileTime(&time);
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

uint32_t get_full_path_name(const char16_t* path, uint32_t size, char16_t* buffer) {
  return GetFullPathNameW(w(path), size, w(buffer), nullptr);
}

uint32_t get_module_file_name(char16_t* buffer, uint32_t size) {
  return GetModuleFileNameW(nullptr, w(buffer), size);
}

Handle create_file(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                   uint32_t flags_and_attributes) {
  return CreateFileW(w(path), access, share, nullptr, disposition, flags_and_attributes, nullptr);
}

Handle create_file_with_descriptor(const char16_t* path, uint32_t access, uint32_t share,
                                   uint32_t disposition, uint32_t flags_and_attributes,
                                   const uint8_t* descriptor, uint32_t /*length*/) {
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = const_cast<uint8_t*>(descriptor);
  attributes.bInheritHandle = FALSE;
  return CreateFileW(w(path), access, share, &attributes, disposition, flags_and_attributes,
                     nullptr);
}

void* get_proc_address(Module module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

uint32_t get_short_path_name(const char16_t* path, char16_t* buffer, uint32_t size) {
  return GetShortPathNameW(w(path), w(buffer), size);
}

bool close_handle(Handle handle) { return CloseHandle(handle) != 0; }

bool get_file_identity(Handle file, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return false;
  identity->volume_serial_number = information.dwVolumeSerialNumber;
  identity->file_index =
      (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return true;
}

Handle open_process(uint32_t access, bool inherit_handle, uint32_t process_id) {
  return OpenProcess(access, inherit_handle, process_id);
}

uint32_t get_module_file_name_ex(Handle process, char16_t* buffer, uint32_t size) {
  return GetModuleFileNameExW(static_cast<HANDLE>(process), nullptr, w(buffer), size);
}

bool set_default_dll_directories(uint32_t flags) { return SetDefaultDllDirectories(flags) != 0; }

bool set_dll_directory(const char16_t* path) { return SetDllDirectoryW(w(path)) != 0; }

void* add_dll_directory(const char16_t* path) { return AddDllDirectory(w(path)); }

Module load_library_ex(const char16_t* path, uint32_t flags) {
  return LoadLibraryExW(w(path), nullptr, flags);
}

bool create_directory(const char16_t* path) { return CreateDirectoryW(w(path), nullptr) != 0; }

bool create_directory_with_descriptor(const char16_t* path, const uint8_t* descriptor,
                                      uint32_t /*length*/) {
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = const_cast<uint8_t*>(descriptor);
  attributes.bInheritHandle = FALSE;
  return CreateDirectoryW(w(path), &attributes) != 0;
}

uint32_t get_file_security(Handle file, uint8_t* buffer, uint32_t size) {
  DWORD needed = 0;
  if (!GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, buffer,
                               size, &needed)) {
    return 0;
  }
  return needed != 0 ? needed : size;
}

bool read_file(Handle file, void* data, uint32_t length, uint32_t* read) {
  DWORD count = 0;
  BOOL ok = ReadFile(file, data, length, &count, nullptr);
  *read = count;
  return ok != 0;
}

bool read_file_at(Handle file, uint64_t offset, void* data, uint32_t length, uint32_t* read) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD count = 0;
  BOOL ok = ReadFile(file, data, length, &count, &at);
  *read = count;
  // Past the end, a synchronous read reports ERROR_HANDLE_EOF: no bytes, no error.
  return ok != 0 || GetLastError() == ERROR_HANDLE_EOF;
}

bool delete_file(const char16_t* path) { return DeleteFileW(w(path)) != 0; }

bool write_file(Handle file, const void* data, uint32_t length, uint32_t* written) {
  DWORD count = 0;
  BOOL ok = WriteFile(file, data, length, &count, nullptr);
  *written = count;
  return ok != 0;
}

uint32_t get_last_error() { return GetLastError(); }

Handle get_std_handle(uint32_t which) { return GetStdHandle(which); }

bool create_process(const char16_t* application, char16_t* command_line, bool inherit_handles,
                    uint32_t creation_flags, const StartupInfo& startup,
                    ProcessInformation* created) {
#if defined(ONEFILE_TEST_HOOKS)
  // A test build only: stands in for a child that the system cannot start while the
  // executable is still in place, which nothing outside the process can bring about under
  // Wine (a file moved away is refused before this call).
  if (GetEnvironmentVariableW(L"VORLEX_ONEFILE_TEST_NO_CHILD", nullptr, 0) != 0) {
    created->process = created->thread = nullptr;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
#endif
  STARTUPINFOW info = {};
  info.cb = sizeof(info);
  info.dwFlags = startup.flags;
  info.hStdInput = startup.std_input;
  info.hStdOutput = startup.std_output;
  info.hStdError = startup.std_error;
  PROCESS_INFORMATION process = {};
  BOOL ok = CreateProcessW(w(application), w(command_line), nullptr, nullptr, inherit_handles,
                           creation_flags, nullptr, nullptr, &info, &process);
  created->process = ok ? process.hProcess : nullptr;
  created->thread = ok ? process.hThread : nullptr;
  return ok != 0;
}

uint32_t wait_for_single_object(Handle handle, uint32_t milliseconds) {
  return WaitForSingleObject(handle, milliseconds);
}

bool get_exit_code_process(Handle process, uint32_t* exit_code) {
  DWORD code = 0;
  BOOL ok = GetExitCodeProcess(process, &code);
  *exit_code = code;
  return ok != 0;
}

bool terminate_process(Handle process, uint32_t exit_code) {
  return TerminateProcess(process, exit_code) != 0;
}

bool set_console_ctrl_handler(CtrlHandlerFn handler, bool add) {
  return SetConsoleCtrlHandler(reinterpret_cast<PHANDLER_ROUTINE>(handler), add) != 0;
}

uint32_t get_file_attributes(const char16_t* path) { return GetFileAttributesW(w(path)); }

void sleep(uint32_t milliseconds) { Sleep(milliseconds); }

namespace {
int64_t file_time_count(const FILETIME& time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

void copy_found(const WIN32_FIND_DATAW& data, FindData* found) {
  found->attributes = data.dwFileAttributes;
  memcpy(found->name, data.cFileName, sizeof found->name);
  found->creation_time = file_time_count(data.ftCreationTime);
  found->last_write_time = file_time_count(data.ftLastWriteTime);
  found->size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}
}  // namespace

Handle find_first_file(const char16_t* pattern, FindData* found) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileExW(w(pattern), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search != INVALID_HANDLE_VALUE) copy_found(data, found);
  return search;
}

bool find_next_file(Handle search, FindData* found) {
  WIN32_FIND_DATAW data;
  if (!FindNextFileW(search, &data)) return false;
  copy_found(data, found);
  return true;
}

bool find_close(Handle search) { return FindClose(search) != 0; }

uint32_t get_file_attributes_by_handle(Handle file) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return INVALID_FILE_ATTRIBUTES;
  return information.dwFileAttributes;
}

bool set_delete_disposition(Handle file) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

bool set_file_attributes_by_handle(Handle file, uint32_t attributes) {
  FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
  basic.FileAttributes = attributes;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

uint32_t format_message(uint32_t flags, uint32_t message_id, uint32_t language_id,
                        char** allocated_text) {
  return FormatMessageA(flags, nullptr, message_id, language_id,
                        reinterpret_cast<char*>(allocated_text), 0, nullptr);
}

uint32_t ansi_to_wide(const char* text, char16_t* buffer, uint32_t capacity) {
  int units = MultiByteToWideChar(CP_ACP, 0, text, -1, w(buffer), static_cast<int>(capacity));
  return units > 0 ? static_cast<uint32_t>(units) : 0;
}

uint32_t get_system_directory(char16_t* buffer, uint32_t size) {
  return GetSystemDirectoryW(w(buffer), size);
}

int32_t crt_argc() { return __argc; }

char16_t** crt_wargv() { return reinterpret_cast<char16_t**>(__wargv); }

// The launcher writes only its fatal lines, each right before the process ends. The streams
// are switched to binary first so that a line ends in exactly one line feed, as the message
// texts say, rather than the carriage return and line feed of the runtime's text mode. The
// line is flushed at once, so that a write that fails is known while a box can still show it.
bool crt_puts(const char* text) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return false;
  _setmode(_fileno(stdout), _O_BINARY);
  clearerr(stdout);
  bool written = puts(text) >= 0;
  return fflush(stdout) == 0 && written && !ferror(stdout);
}

void crt_exit(int code) { exit(code); }

void* crt_malloc(size_t size) { return malloc(size); }

void crt_free(void* block) { free(block); }

Handle create_job_object() { return CreateJobObjectW(nullptr, nullptr); }

bool set_job_limit_flags(Handle job, uint32_t limit_flags) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = limit_flags;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) !=
         0;
}

bool assign_process_to_job_object(Handle job, Handle process) {
#if defined(ONEFILE_TEST_HOOKS)
  // A test build only: stands in for a launcher that runs in a job which forbids the
  // assignment, so that a test can kill a parent and find its child still running.
  if (GetEnvironmentVariableW(L"VORLEX_ONEFILE_TEST_NO_JOB", nullptr, 0) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
#endif
  return AssignProcessToJobObject(job, process) != 0;
}

uint32_t resume_thread(Handle thread) { return ResumeThread(thread); }

Handle create_thread(ThreadFn routine, void* argument) {
  return CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(routine), argument, 0,
                      nullptr);
}

Handle create_event(const char16_t* name) {
#if defined(ONEFILE_TEST_HOOKS)
  // A test build only: stands in for a run whose token cannot be made (and for a launcher of
  // an earlier generation, which made none), so that a test can show what a sweep does with
  // such a run's directory.
  if (GetEnvironmentVariableW(L"VORLEX_ONEFILE_TEST_NO_TOKEN", nullptr, 0) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
#endif
  return CreateEventW(nullptr, TRUE, FALSE, w(name));
}

Handle open_event(uint32_t access, const char16_t* name) {
  return OpenEventW(access, FALSE, w(name));
}

Handle create_mutex(const char16_t* name) { return CreateMutexW(nullptr, FALSE, w(name)); }

bool release_mutex(Handle mutex) { return ReleaseMutex(mutex) != 0; }

bool move_file(const char16_t* from, const char16_t* to) {
#if defined(ONEFILE_TEST_HOOKS)
  // A test build only: the cache's final rename is refused, as antivirus that holds the new
  // tree refuses it on Windows (Wine renames a directory whatever is open in it).
  if (GetEnvironmentVariableW(L"VORLEX_ONEFILE_TEST_NO_RENAME", nullptr, 0) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
#endif
  return MoveFileExW(w(from), w(to), 0) != 0;
}

}  // namespace sys
