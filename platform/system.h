// The seam between the launcher and the operating system.
//
// Every system call the launcher makes is declared here, with the arguments the launcher
// passes and the meaning it relies on. The launcher's logic includes this header and never
// <windows.h>: platform/win32/system_win32.cpp makes the calls for real, and
// tests/fake/fake_system.cpp makes them in memory, with a call log and injected failures.
//
// Text is UTF-16 throughout: char16_t here, wchar_t only inside the Win32 implementation.
// Constants carry the values of their Win32 namesakes, so that a call reads like the
// documented one and the fake can log exactly what was passed.
#pragma once

#include <cstddef>
#include <cstdint>

// The system's calling convention for its callbacks and the program DLL's run_code:
// __stdcall on x86; on x86-64, which has one convention, the compiler accepts and ignores it.
#if defined(_WIN32)
#define SYS_WINAPI __stdcall
#else
#define SYS_WINAPI
#endif

namespace payload {
struct CacheRecord;  // format/cache_record.h
}

namespace sys {

using Handle = void*;
using Module = void*;

inline Handle const invalid_handle = reinterpret_cast<Handle>(static_cast<intptr_t>(-1));

// Error codes (GetLastError).
constexpr uint32_t error_file_not_found = 2;
constexpr uint32_t error_path_not_found = 3;
constexpr uint32_t error_access_denied = 5;
constexpr uint32_t error_invalid_handle = 6;
constexpr uint32_t error_sharing_violation = 32;
constexpr uint32_t error_file_exists = 80;
constexpr uint32_t error_disk_full = 112;
constexpr uint32_t error_dir_not_empty = 145;
constexpr uint32_t error_already_exists = 183;
constexpr uint32_t error_mod_not_found = 126;
constexpr uint32_t error_bad_exe_format = 193;

// CreateFileW.
constexpr uint32_t generic_read = 0x80000000;
constexpr uint32_t generic_write = 0x40000000;
// FILE_READ_DATA on a file, FILE_LIST_DIRECTORY on a directory: the same bit. An open that
// holds it (or FILE_EXECUTE, write data or DELETE) takes part in sharing; one that holds only
// READ_CONTROL or attribute rights is never checked against, and holds nothing off.
constexpr uint32_t file_read_data = 0x1;
constexpr uint32_t file_list_directory = 0x1;
constexpr uint32_t file_execute = 0x20;
constexpr uint32_t file_share_read = 0x1;
constexpr uint32_t file_share_write = 0x2;
constexpr uint32_t file_share_delete = 0x4;
constexpr uint32_t delete_access = 0x00010000;  // DELETE
constexpr uint32_t read_control = 0x00020000;
constexpr uint32_t file_read_attributes = 0x80;
constexpr uint32_t file_write_attributes = 0x100;
constexpr uint32_t create_new = 1;
constexpr uint32_t create_always = 2;
constexpr uint32_t open_existing = 3;
constexpr uint32_t file_attribute_normal = 0x80;
constexpr uint32_t file_flag_backup_semantics = 0x02000000;
constexpr uint32_t file_flag_open_reparse_point = 0x00200000;

// GetFileAttributesW.
constexpr uint32_t file_attribute_readonly = 0x1;
constexpr uint32_t file_attribute_hidden = 0x2;
constexpr uint32_t file_attribute_directory = 0x10;
constexpr uint32_t file_attribute_reparse_point = 0x400;
constexpr uint32_t invalid_file_attributes = 0xFFFFFFFF;

// OpenProcess.
constexpr uint32_t process_query_information = 0x0400;
constexpr uint32_t process_vm_read = 0x0010;
constexpr uint32_t synchronize = 0x00100000;

// LoadLibraryExW.
constexpr uint32_t load_library_search_dll_load_dir = 0x100;
constexpr uint32_t load_library_search_user_dirs = 0x400;
constexpr uint32_t load_library_search_system32 = 0x800;

// GetStdHandle.
constexpr uint32_t std_input_handle = static_cast<uint32_t>(-10);
constexpr uint32_t std_output_handle = static_cast<uint32_t>(-11);
constexpr uint32_t std_error_handle = static_cast<uint32_t>(-12);

// CreateProcessW, WaitForSingleObject.
constexpr uint32_t startf_usestdhandles = 0x100;
constexpr uint32_t normal_priority_class = 0x20;
constexpr uint32_t create_suspended = 0x4;
constexpr uint32_t infinite = 0xFFFFFFFF;
constexpr uint32_t wait_object_0 = 0;
constexpr uint32_t wait_timeout = 0x102;
// A mutex whose holder ended without releasing it: the wait owns it all the same.
constexpr uint32_t wait_abandoned = 0x80;

// Console control events.
constexpr uint32_t ctrl_c_event = 0;
constexpr uint32_t ctrl_break_event = 1;
constexpr uint32_t ctrl_close_event = 2;
constexpr uint32_t ctrl_logoff_event = 5;
constexpr uint32_t ctrl_shutdown_event = 6;

// TerminateProcess: the exit code the system gives a console process that Ctrl+C ended.
constexpr uint32_t status_control_c_exit = 0xC000013A;

// The self-relative security descriptor's binary form (SECURITY_DESCRIPTOR_RELATIVE, ACL,
// ACE, SID), which the launcher builds and reads itself: its control bits, the ACL's
// revision, the ACE types and flags, the access rights an ACE grants, and LocalSystem's SID.
constexpr uint16_t se_dacl_present = 0x0004;
constexpr uint16_t se_dacl_protected = 0x1000;
constexpr uint16_t se_self_relative = 0x8000;
constexpr uint8_t acl_revision = 2;
constexpr uint8_t access_allowed_ace_type = 0;
constexpr uint8_t access_denied_ace_type = 1;
constexpr uint8_t object_inherit_ace = 0x1;
constexpr uint8_t container_inherit_ace = 0x2;
constexpr uint32_t file_all_access = 0x001F01FF;
constexpr uint32_t file_write_data = 0x2;
constexpr uint32_t file_append_data = 0x4;
constexpr uint32_t file_write_ea = 0x10;
constexpr uint32_t file_delete_child = 0x40;
constexpr uint32_t write_dac = 0x00040000;
constexpr uint32_t write_owner = 0x00080000;
constexpr uint32_t maximum_allowed = 0x02000000;
constexpr uint32_t generic_all = 0x10000000;
constexpr uint8_t security_nt_authority = 5;  // the last byte of its 48-bit identifier
constexpr uint32_t security_local_system_rid = 18;

// SHGetFolderPathW.
constexpr int csidl_local_appdata = 28;
constexpr int csidl_profile = 40;
constexpr uint32_t shgfp_type_current = 0;
constexpr int32_t s_ok = 0;
constexpr uint32_t max_path = 260;

// FormatMessageA.
constexpr uint32_t format_message_allocate_buffer = 0x100;
constexpr uint32_t format_message_ignore_inserts = 0x200;
constexpr uint32_t format_message_from_system = 0x1000;
constexpr uint32_t lang_en_us = 0x409;

// --- kernel32: environment --------------------------------------------------------------

// GetEnvironmentVariableW(name, buffer, size): characters stored without the terminator;
// 0 when unset or empty; more than size when the value does not fit.
uint32_t get_environment_variable(const char16_t* name, char16_t* buffer, uint32_t size);
// SetEnvironmentVariableW(name, value); a null value removes the variable.
bool set_environment_variable(const char16_t* name, const char16_t* value);

// --- kernel32 and shell32: values of spec tokens ---------------------------------------

// GetTempPathW(room, buffer): the temp directory, normally with a trailing backslash.
uint32_t get_temp_path(uint32_t room, char16_t* buffer);
uint32_t get_current_process_id();
// RtlGenRandom (advapi32's SystemFunction036, loaded on first use from the system directory):
// length bytes of the system's cryptographic generator; false when it fails or is missing.
bool gen_random(void* buffer, uint32_t length);
// GetSystemTimeAsFileTime as one 64-bit count of 100 ns intervals since 1601-01-01 UTC.
int64_t get_system_time_as_file_time();
// GetFullPathNameW(path, size, buffer, no file part).
uint32_t get_full_path_name(const char16_t* path, uint32_t size, char16_t* buffer);
// SHGetFolderPathW(no window, csidl, no token, flags, buffer of max_path units).
int32_t sh_get_folder_path(int csidl, uint32_t flags, char16_t* buffer);
// GetUserProfileDirectoryW(the process's own token, buffer, size units): the user's profile
// folder, the folder CSIDL_PROFILE names. userenv and the token's OpenProcessToken (advapi32)
// are loaded on first use from the system directory. False when the folder cannot be had.
bool get_user_profile_directory(char16_t* buffer, uint32_t size);

// --- kernel32: the launcher's own path ---------------------------------------------------

// GetModuleFileNameW(no module: the running executable, buffer, size).
uint32_t get_module_file_name(char16_t* buffer, uint32_t size);
// CreateFileW(path, access, share, no security attributes, disposition, flags, no template).
Handle create_file(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                   uint32_t flags_and_attributes);
// CreateFileW as above, with security attributes holding this self-relative security
// descriptor of `length` bytes, not inheritable. A new file takes its owner and DACL from it;
// one that is not in it comes as without a descriptor (the owner the token's default owner,
// the DACL inherited from the directory).
Handle create_file_with_descriptor(const char16_t* path, uint32_t access, uint32_t share,
                                   uint32_t disposition, uint32_t flags_and_attributes,
                                   const uint8_t* descriptor, uint32_t length);
// GetProcAddress(module, name).
void* get_proc_address(Module module, const char* name);
// GetShortPathNameW(path, buffer or null, size).
uint32_t get_short_path_name(const char16_t* path, char16_t* buffer, uint32_t size);
bool close_handle(Handle handle);

// What tells one file from another on the same machine: the volume's serial number and the
// file's 64-bit index on it, as GetFileInformationByHandle gives them. A name that is made
// to point at another file (renamed away, another put in its place) gives another identity.
struct FileIdentity {
  uint32_t volume_serial_number;
  uint64_t file_index;
};
// GetFileInformationByHandle(file): its identity; false on failure. Any access will do.
bool get_file_identity(Handle file, FileIdentity* identity);

// --- kernel32: role detection ------------------------------------------------------------

Handle open_process(uint32_t access, bool inherit_handle, uint32_t process_id);
// K32GetModuleFileNameExW(process, no module: the main module, buffer, size).
uint32_t get_module_file_name_ex(Handle process, char16_t* buffer, uint32_t size);

// --- kernel32: the program DLL -----------------------------------------------------------

// SetDefaultDllDirectories(flags): the directories every later load by name searches,
// LoadLibraryW and the loads of a DLL's own imports included.
bool set_default_dll_directories(uint32_t flags);
bool set_dll_directory(const char16_t* path);
// AddDllDirectory(path): the cookie, or null.
void* add_dll_directory(const char16_t* path);
// LoadLibraryExW(path, no file handle, flags).
Module load_library_ex(const char16_t* path, uint32_t flags);

// The program DLL's entry point, exported as "run_code".
using RunCodeFn = int32_t(SYS_WINAPI*)(int32_t argc, char16_t** argv, const char16_t* dll_path);

// --- kernel32: extraction ----------------------------------------------------------------

// CreateDirectoryW(path, no security attributes).
bool create_directory(const char16_t* path);
// CreateDirectoryW(path, security attributes with this self-relative security descriptor of
// `length` bytes, not inheritable).
bool create_directory_with_descriptor(const char16_t* path, const uint8_t* descriptor,
                                      uint32_t length);
// WriteFile(file, data, length, written, no overlapped structure).
bool write_file(Handle file, const void* data, uint32_t length, uint32_t* written);
// ReadFile(file, data, length, read, no overlapped structure).
bool read_file(Handle file, void* data, uint32_t length, uint32_t* read);
// ReadFile(file, data, length, read, an OVERLAPPED holding offset): on a handle opened
// without FILE_FLAG_OVERLAPPED, a read that starts at that offset and returns once done.
// Fewer bytes than asked for, and no error, at the end of the file.
bool read_file_at(Handle file, uint64_t offset, void* data, uint32_t length, uint32_t* read);
// DeleteFileW(path): a link is removed as a link.
bool delete_file(const char16_t* path);
uint32_t get_last_error();

// --- advapi32: who we are, and who may write a file ---------------------------------------

// The process token's user SID (OpenProcessToken, GetTokenInformation TokenUser): its bytes
// into `sid` and their count into *length; false when it cannot be read or does not fit.
bool get_current_user_sid(uint8_t* sid, uint32_t capacity, uint32_t* length);
// GetTokenInformation(the process token, TokenElevation): whether the process runs with an
// elevated token (an administrator's, with UAC's consent); false when it cannot be told.
bool get_token_elevation(bool* elevated);
// GetKernelObjectSecurity(file, owner and DACL, buffer, size): a self-relative security
// descriptor; the handle needs READ_CONTROL. The length needed, or 0 on failure (also when
// it does not fit).
uint32_t get_file_security(Handle file, uint8_t* buffer, uint32_t size);

// --- kernel32 and shell32: the child process ---------------------------------------------

Handle get_std_handle(uint32_t which);

// The STARTUPINFOW fields the launcher sets; every other field is zero.
struct StartupInfo {
  uint32_t flags;
  Handle std_input;
  Handle std_output;
  Handle std_error;
};
struct ProcessInformation {
  Handle process;
  Handle thread;
};
// CreateProcessW(application, command_line, no process or thread attributes, inherit,
// flags, environment null: the caller's, current directory null: the caller's, startup, info).
bool create_process(const char16_t* application, char16_t* command_line, bool inherit_handles,
                    uint32_t creation_flags, const StartupInfo& startup,
                    ProcessInformation* created);
uint32_t wait_for_single_object(Handle handle, uint32_t milliseconds);
bool get_exit_code_process(Handle process, uint32_t* exit_code);
bool terminate_process(Handle process, uint32_t exit_code);

using CtrlHandlerFn = int(SYS_WINAPI*)(uint32_t event);
bool set_console_ctrl_handler(CtrlHandlerFn handler, bool add);
uint32_t get_file_attributes(const char16_t* path);
void sleep(uint32_t milliseconds);

// --- kernel32: removing a tree -----------------------------------------------------------

// What FindFirstFileExW and FindNextFileW report of one directory entry.
struct FindData {
  uint32_t attributes;
  char16_t name[max_path];
  // ftCreationTime and ftLastWriteTime, each as one count of 100 ns intervals since 1601.
  int64_t creation_time;
  int64_t last_write_time;
  // nFileSizeHigh and nFileSizeLow as one count of bytes.
  uint64_t size;
};
// FindFirstFileExW(pattern, basic information, found, name match, no filter, large fetch):
// the search handle, or invalid_handle when nothing matches or the directory is unreadable.
// The pattern's last component may hold '*' and '?'; the system matches them against short
// (8.3) names too, so a caller that needs an exact form checks the names it gets.
Handle find_first_file(const char16_t* pattern, FindData* found);
bool find_next_file(Handle search, FindData* found);
bool find_close(Handle search);
// GetFinalPathNameByHandleW(file, buffer, size, 0): the handle's path as the system resolves
// it, in \\?\ form; the same return convention as GetFullPathNameW.
uint32_t get_final_path_name_by_handle(Handle file, char16_t* buffer, uint32_t size);
// GetFileInformationByHandle(file): its attributes, invalid_file_attributes on failure.
uint32_t get_file_attributes_by_handle(Handle file);
// SetFileInformationByHandle(file, FileDispositionInfo, delete): the file, directory or link
// goes when the handle is closed.
bool set_delete_disposition(Handle file);
// SetFileInformationByHandle(file, FileBasicInfo): the attributes, the times left as they are.
bool set_file_attributes_by_handle(Handle file, uint32_t attributes);

// --- kernel32: the child's job object -----------------------------------------------------

// JOBOBJECT_BASIC_LIMIT_INFORMATION.LimitFlags.
constexpr uint32_t job_object_limit_silent_breakaway_ok = 0x00001000;
constexpr uint32_t job_object_limit_kill_on_job_close = 0x00002000;

// CreateJobObjectW(no security attributes: not inheritable, no name): the job, or null.
Handle create_job_object();
// SetInformationJobObject(job, JobObjectExtendedLimitInformation, a structure that is zero
// but for BasicLimitInformation.LimitFlags = limit_flags, its size).
bool set_job_limit_flags(Handle job, uint32_t limit_flags);
bool assign_process_to_job_object(Handle job, Handle process);
// ResumeThread(thread): the previous suspend count, or 0xFFFFFFFF on failure.
uint32_t resume_thread(Handle thread);

// --- kernel32: the sweep's thread --------------------------------------------------------

using ThreadFn = uint32_t(SYS_WINAPI*)(void* argument);
// CreateThread(no security attributes, the default stack size, routine, argument, run at
// once, no thread id): the thread, or null.
Handle create_thread(ThreadFn routine, void* argument);

// --- the end of the session: a hidden window on a thread of its own ---------------------

// SetProcessShutdownParameters(level, flags), looked up in kernel32 at run time: the order in
// which the system ends this process at logoff or shutdown, against the others (higher levels
// first; 0x100-0x3FF for applications, 0x280 the default). False when it fails.
bool set_process_shutdown_parameters(uint32_t level, uint32_t flags);

// user32, loaded by load_user32() from the system directory only, on first use: a start that
// never needs it never maps it (nor the gdi32 it brings), and the image imports nothing of
// it. The calls below may be made only after load_user32() returned true.
bool load_user32();

using Window = void*;
constexpr uint32_t wm_queryendsession = 0x0011;
constexpr uint32_t wm_endsession = 0x0016;
// The window procedure's form (WNDPROC).
using WindowProcFn = intptr_t(SYS_WINAPI*)(Window window, uint32_t message, uintptr_t wparam,
                                           intptr_t lparam);
// RegisterClassW of a class with this name and procedure, of the executable's module, with no
// style, icon, cursor, brush or menu.
bool register_window_class(const char16_t* class_name, WindowProcFn procedure);
// CreateWindowExW(no extended style, class, empty title, WS_OVERLAPPED without WS_VISIBLE, at
// 0,0 of size 0x0, no parent, no menu, the executable's module, no parameter): a top-level
// window that is never shown. Top-level rather than message-only (HWND_MESSAGE), because only
// top-level windows are sent the session's messages. Null on failure.
Window create_window(const char16_t* class_name);
// SetWindowLongPtrW and GetWindowLongPtrW of GWLP_USERDATA: a pointer the procedure finds its
// context by.
void set_window_user_data(Window window, void* data);
void* get_window_user_data(Window window);
// DefWindowProcW.
intptr_t def_window_proc(Window window, uint32_t message, uintptr_t wparam, intptr_t lparam);
// GetMessageW(all windows of the thread, every message) and DispatchMessageW of each until
// GetMessageW returns 0 (WM_QUIT) or -1; the thread's message loop.
void run_message_loop();

// --- kernel32: a run's named liveness token -----------------------------------------------

// CreateEventW(no security attributes: the token's default DACL, manual reset, not signalled,
// name): the event, or null; get_last_error() is error_already_exists when it existed.
Handle create_event(const char16_t* name);
// OpenEventW(access, not inheritable, name): the event, or null (error_file_not_found when
// no object has the name).
Handle open_event(uint32_t access, const char16_t* name);

// --- kernel32: the cache's one extraction per version ----------------------------------

// CreateMutexW(no security attributes: the creator's default DACL, not owned, name): the
// mutex, or null. A wait on it that returns wait_object_0 or wait_abandoned owns it.
Handle create_mutex(const char16_t* name);
bool release_mutex(Handle mutex);
// MoveFileExW(from, to, 0): renames a file or a directory on its volume, never replacing
// anything at `to`.
bool move_file(const char16_t* from, const char16_t* to);

// --- kernel32: messages ------------------------------------------------------------------

// FormatMessageA(flags, no source, message id, language, receives the system's buffer,
// size 0, no inserts): the text's length, 0 when there is none.
uint32_t format_message(uint32_t flags, uint32_t message_id, uint32_t language_id,
                        char** allocated_text);
// MultiByteToWideChar(CP_ACP, no flags, text, -1, buffer, capacity): a text in the system's
// 8-bit code page (FormatMessageA's) as UTF-16; the units written with the terminator, 0
// when it does not fit.
uint32_t ansi_to_wide(const char* text, char16_t* buffer, uint32_t capacity);

// --- kernel32: what a program DLL's imports are looked up against ------------------------

// GetSystemDirectoryW(buffer, size): System32 (for a 32-bit process on 64-bit Windows the
// same name, which the system redirects to SysWOW64 for it); the same return convention as
// GetFullPathNameW.
uint32_t get_system_directory(char16_t* buffer, uint32_t size);
// The machine (IMAGE_FILE_MACHINE_*) this executable was built for, whose DLLs alone load
// into it.
uint16_t image_machine();

// --- user32: the message box of a fatal ending that nobody could otherwise see -----------

// load_user32() (above) first. MessageBoxW(no owner, text, title, MB_OK | MB_ICONERROR |
// MB_SETFOREGROUND): returns when the user has closed it; false when it could not be shown.
bool message_box(const char16_t* title, const char16_t* text);

// --- the C runtime -----------------------------------------------------------------------

// __argc and __wargv, parsed by the runtime before the entry point runs.
int32_t crt_argc();
char16_t** crt_wargv();
// puts to standard output, flushed at once. False when the line did not reach it: the
// process has no standard output (a GUI program started from the desktop) or the write
// failed.
bool crt_puts(const char* text);
// fprintf to standard error. The launcher uses %s, %ls (UTF-16 text) and %ld, which on
// Windows is 32 bits wide: pass an int32_t for it. False as for crt_puts.
bool crt_fprintf_stderr(const char* format, ...);
// exit: runs exit-time handlers, flushes the streams, ends with the code.
[[noreturn]] void crt_exit(int code);
// The runtime's abnormal ending: no message, no flushing, no exit-time handlers.
[[noreturn]] void crt_abort();
void* crt_malloc(size_t size);
void crt_free(void* block);

// --- the executable image ----------------------------------------------------------------

// The payload blob that the packing tool placed in the image: its start and length in bytes.
// A stub that was never packed reports a length of 0.
struct Blob {
  const uint8_t* start;
  size_t length;
};
Blob attached_payload();

// The unpack directory spec that the packing tool wrote into the image's spec slot (the
// built-in one unless the executable was packed with another), copied with its terminator into
// spec (payload::spec_slot_capacity units); false when the slot holds no terminated text.
// Into the caller's buffer: the main thread and the sweep's read it at once.
bool unpack_directory_spec_slot(char16_t* spec);

// The cache record that the packing tool wrote into the image (format/cache_record.h), copied;
// false when the executable was packed without the cache.
bool attached_cache_record(payload::CacheRecord* copy);
// Bytes of the image at this relative virtual address (the cache index).
Blob image_data(uint32_t rva, uint32_t length);

}  // namespace sys
