// The Win32 side of the seam: each function makes exactly the call its declaration in
// platform/system.h names. wchar_t is 16 bits here, so UTF-16 text passes as it is.
#include "platform/system.h"

// K32GetModuleFileNameExW lives in kernel32 from Windows 7 on; PSAPI_VERSION 2 names it.
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/locator.h"
#include "format/spec_slot.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 passes through unconverted");

namespace {
wchar_t* w(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
const wchar_t* w(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// shell32 is loaded on first use, from the system directory only. The child role calls none
// of its functions, and loading it brings user32 and gdi32 along (under Wine fontconfig
// too): tens of milliseconds of every start, the child's and every re-entry's included.
// LoadLibraryExW of a loaded module only counts a reference, so no state is shared between
// the main thread and the console handler's.
template <typename Function>
Function shell32_function(const char* name) {
  HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (shell32 == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(shell32, name)));
}
}  // namespace

// The locator that the packing tool fills in. volatile: the compiler must read what the
// packed image holds, not the zeros it was built with. constinit: the record is data in the
// image, never written by code at start-up.
extern "C" __attribute__((used, section(".rdata"))) constinit const volatile payload::Locator
    onefile_payload_locator = payload::unpacked_locator();

// The unpack directory spec slot, which the packing tool may overwrite; volatile for the same
// reason.
extern "C" __attribute__((used, section(".rdata"))) constinit const volatile payload::SpecSlot
    onefile_unpack_directory_spec = payload::built_in_spec_slot;

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace sys {

uint32_t get_environment_variable(const char16_t* name, char16_t* buffer, uint32_t size) {
  return GetEnvironmentVariableW(w(name), w(buffer), size);
}

bool set_environment_variable(const char16_t* name, const char16_t* value) {
  return SetEnvironmentVariableW(w(name), w(value)) != 0;
}

uint32_t get_temp_path(uint32_t room, char16_t* buffer) { return GetTempPathW(room, w(buffer)); }

uint32_t get_current_process_id() { return GetCurrentProcessId(); }

// advapi32 only for this, and only in the parent role, which alone draws a value: the child
// and every re-entry inherit it and never load the library. RtlGenRandom is there from
// Windows XP on, BCryptGenRandom's system-preferred generator only from Windows 7.
bool gen_random(void* buffer, uint32_t length) {
  HMODULE advapi32 = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (advapi32 == nullptr) return false;
  using GenRandomFn = BOOLEAN(WINAPI*)(PVOID buffer, ULONG length);
  auto gen_random = reinterpret_cast<GenRandomFn>(
      reinterpret_cast<void*>(GetProcAddress(advapi32, "SystemFunction036")));
  return gen_random != nullptr && gen_random(buffer, length) != FALSE;
}

int64_t get_system_time_as_file_time() {
  FILETIME time;
  GetSystemTimeAsFileTime(&time);
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

uint32_t get_full_path_name(const char16_t* path, uint32_t size, char16_t* buffer) {
  return GetFullPathNameW(w(path), size, w(buffer), nullptr);
}

// userenv (with advapi32, which the parent has loaded for its random value anyway) rather
// than shell32, whose loading brings user32, gdi32 and ole32 along: under Wine some 30 ms of
// every run for the one folder that the directory cache starts with.
bool get_user_profile_directory(char16_t* buffer, uint32_t size) {
  HMODULE userenv = LoadLibraryExW(L"userenv.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE advapi32 = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (userenv == nullptr || advapi32 == nullptr) return false;
  using GetProfileFn = BOOL(WINAPI*)(HANDLE token, LPWSTR directory, LPDWORD size);
  using OpenTokenFn = BOOL(WINAPI*)(HANDLE process, DWORD access, PHANDLE token);
  auto get_profile = reinterpret_cast<GetProfileFn>(
      reinterpret_cast<void*>(GetProcAddress(userenv, "GetUserProfileDirectoryW")));
  auto open_token = reinterpret_cast<OpenTokenFn>(
      reinterpret_cast<void*>(GetProcAddress(advapi32, "OpenProcessToken")));
  HANDLE token = nullptr;
  if (get_profile == nullptr || open_token == nullptr ||
      !open_token(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  DWORD room = size;
  BOOL ok = get_profile(token, w(buffer), &room);
  CloseHandle(token);
  return ok != 0;
}

int32_t sh_get_folder_path(int csidl, uint32_t flags, char16_t* buffer) {
  auto get_folder_path = shell32_function<decltype(&SHGetFolderPathW)>("SHGetFolderPathW");
  if (get_folder_path == nullptr) return E_FAIL;
  return get_folder_path(nullptr, csidl, nullptr, flags, w(buffer));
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

Module get_module_handle(const char* name) { return GetModuleHandleA(name); }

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

bool get_current_user_sid(uint8_t* sid, uint32_t capacity, uint32_t* length) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // TOKEN_USER and the SID it points at, which follows it in the same buffer.
  alignas(8) uint8_t buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD returned = 0;
  bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &returned) != 0;
  DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) {
    SetLastError(error);
    return false;
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  DWORD size = GetLengthSid(user);
  if (size > capacity) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  memcpy(sid, user, size);
  *length = size;
  return true;
}

uint32_t get_file_security(Handle file, uint8_t* buffer, uint32_t size) {
  DWORD needed = 0;
  if (!GetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                               buffer, size, &needed)) {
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
}
}  // namespace

Handle find_first_file(const char16_t* pattern, FindData* found) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileExW(w(pattern), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  // Vista knows neither the basic level nor the large fetch.
  if (search == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER) {
    search = FindFirstFileExW(w(pattern), FindExInfoStandard, &data, FindExSearchNameMatch,
                              nullptr, 0);
  }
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

namespace {

// Wine's GetFinalPathNameByHandleW reads the name into a buffer of MAX_PATH units and fails
// with ERROR_MORE_DATA for a longer one, which Windows never does (it returns the size it
// needs). The object's name from ntdll, which Wine gives as \??\C:\..., is the same path; on
// Windows it would be a \Device\... name, which is not accepted here.
uint32_t final_path_from_object_name(Handle file, char16_t* buffer, uint32_t size) {
  using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  if (query == nullptr) return 0;
  struct NameInformation {
    USHORT length;
    USHORT maximum_length;
    wchar_t* text;
  };
  const ULONG room = sizeof(NameInformation) + 65536;
  void* block = malloc(room);
  if (block == nullptr) return 0;
  uint32_t result = 0;
  ULONG returned = 0;
  constexpr int object_name_information = 1;
  if (query(file, object_name_information, block, room, &returned) >= 0) {
    const NameInformation* name = static_cast<NameInformation*>(block);
    uint32_t units = name->length / sizeof(wchar_t);
    if (units > 4 && wcsncmp(name->text, L"\\??\\", 4) == 0 && units < size) {
      memcpy(buffer, name->text, units * sizeof(wchar_t));
      buffer[1] = u'\\';  // the NT prefix \??\ becomes the Win32 one
      buffer[units] = 0;
      result = units;
    }
  }
  free(block);
  return result;
}

}  // namespace

uint32_t get_final_path_name_by_handle(Handle file, char16_t* buffer, uint32_t size) {
  uint32_t length = GetFinalPathNameByHandleW(file, w(buffer), size, 0);
  if (length == 0 && GetLastError() == ERROR_MORE_DATA) {
    return final_path_from_object_name(file, buffer, size);
  }
  return length;
}

uint32_t get_file_attributes_by_handle(Handle file) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return INVALID_FILE_ATTRIBUTES;
  return information.dwFileAttributes;
}

bool set_delete_disposition(Handle file) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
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

int32_t crt_argc() { return __argc; }

char16_t** crt_wargv() { return reinterpret_cast<char16_t**>(__wargv); }

// The launcher writes only its fatal lines, each right before the process ends. The streams
// are switched to binary first so that a line ends in exactly one line feed, as the message
// texts say, rather than the carriage return and line feed of the runtime's text mode.
void crt_puts(const char* text) {
  _setmode(_fileno(stdout), _O_BINARY);
  puts(text);
}

namespace {

// "%ls" of msvcrt in the "C" locale stops the whole line at the first character beyond
// U+00FF, its line feed included: a path below a profile named in Cyrillic or Chinese would
// leave "Error, failed to open '" and nothing more. Such a path is therefore converted here
// to the system's 8-bit code page, characters it lacks becoming '?', and written with "%s".
// The launcher's formats hold at most one "%ls" and then no other conversion.
char narrow_text[4 * 4096];

bool write_with_narrowed_text(const char* format, const char16_t* text) {
  const char* conversion = strstr(format, "%ls");
  if (conversion == nullptr) return false;
  int length = WideCharToMultiByte(CP_ACP, 0, w(text), -1, narrow_text, sizeof narrow_text, "?",
                                   nullptr);
  if (length == 0) return false;
  fwrite(format, 1, conversion - format, stderr);
  fputs(narrow_text, stderr);
  fputs(conversion + 3, stderr);
  return true;
}

}  // namespace

void crt_fprintf_stderr(const char* format, ...) {
  _setmode(_fileno(stderr), _O_BINARY);
  va_list arguments;
  va_start(arguments, format);
  bool written = false;
  if (strstr(format, "%ls") != nullptr) {
    va_list copy;
    va_copy(copy, arguments);
    written = write_with_narrowed_text(format, va_arg(copy, const char16_t*));
    va_end(copy);
  }
  // Otherwise the C runtime's own vfprintf (msvcrt), not mingw's replacement that C++ mode
  // selects: the launcher's lines are written the way the system's runtime writes them.
  if (!written) __ms_vfprintf(stderr, format, arguments);
  va_end(arguments);
  // The line must be on the stream before an abort that flushes nothing; msvcrt under Wine
  // was seen to hold it in a buffer when standard error is a pipe or a file.
  fflush(stderr);
}

void crt_exit(int code) { exit(code); }

// The ending a modern Windows C runtime's abort() gives by default, written out because
// msvcrt's own abort() shows a message (a message box in a GUI program): fast-fail where the
// processor offers it; else a non-continuable fatal-app-exit fault for the system's error
// reporting; and exit code 3 if that ever returns. No message, no flushing, no handlers.
void crt_abort() {
  if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
    // __fastfail: interrupt 0x29 with the code in ECX; the system ends the process at once.
    __asm__ __volatile__("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
  }
  RaiseException(STATUS_FATAL_APP_EXIT, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  _exit(3);
}

void* crt_malloc(size_t size) { return malloc(size); }

void crt_free(void* block) { free(block); }

Blob attached_payload() {
  const uint32_t rva = onefile_payload_locator.blob_rva;
  const uint32_t length = onefile_payload_locator.blob_length;
  if (rva == 0) return {nullptr, 0};
  return {reinterpret_cast<const uint8_t*>(&__ImageBase) + rva, length};
}

bool unpack_directory_spec_slot(char16_t* spec) {
  // A copy without volatile, read once; the slot must hold its terminator.
  for (size_t i = 0; i < payload::spec_slot_capacity; ++i) {
    spec[i] = onefile_unpack_directory_spec.spec[i];
    if (spec[i] == 0) return true;
  }
  return false;
}

Handle create_job_object() { return CreateJobObjectW(nullptr, nullptr); }

bool set_job_limit_flags(Handle job, uint32_t limit_flags) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = limit_flags;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits) != 0;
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


}  // namespace sys
