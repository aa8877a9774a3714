// The parts of the Win32 side that are more than the one call their declaration in
// platform/system.h names, each for a reason of the system it runs on. Everything else is in
// system_win32.cpp. wchar_t is 16 bits here, so UTF-16 text passes as it is.
//
// Loaded on first use, to keep every start from paying for a DLL it rarely needs:
//   sh_get_folder_path           shell32 brings user32 and gdi32 along (under Wine fontconfig
//                                too); the child role never calls it
//   get_user_profile_directory   userenv, for the same reason: not shell32
//   gen_random                   RtlGenRandom, which has no import library
// Fallbacks where the system in hand differs from Windows:
//   get_final_path_name_by_handle  Wine fails a final path longer than MAX_PATH
// More than one call for one answer:
//   get_current_user_sid         the token's user comes as TOKEN_USER with its SID behind it
//   get_token_elevation          the token is opened, asked and closed again
// Where the C runtime (msvcrt, which every Windows has) differs from what the launcher needs:
//   crt_fprintf_stderr           msvcrt's "%ls" stops at the first character beyond U+00FF
//   crt_abort                    msvcrt's abort() shows a message (a box in a GUI program)
// Loaded on first use as well:
//   load_user32, message_box     user32, for the box of a fatal ending alone; a start that
//                                never shows one neither loads it nor imports it
#include "platform/system.h"

#include <windows.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

namespace sys {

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

bool get_token_elevation(bool* elevated) {
#if defined(ONEFILE_TEST_HOOKS)
  // A test build only: Wine gives every process an elevated administrator's token
  // (TokenElevation 1, TokenElevationTypeFull, high integrity), where Windows gives a user's
  // ordinary start a limited one; this stands in for such a start.
  if (GetEnvironmentVariableW(L"VORLEX_ONEFILE_TEST_UNELEVATED", nullptr, 0) != 0) {
    *elevated = false;
    return true;
  }
#endif
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation = {};
  DWORD returned = 0;
  bool ok =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &returned) != 0;
  DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) {
    SetLastError(error);
    return false;
  }
  *elevated = elevation.TokenIsElevated != 0;
  return true;
}

// RtlGenRandom is advapi32's SystemFunction036, which Microsoft documents without an import
// library: it is looked up by name. Only the parent role draws a value: the child and every
// re-entry inherit it. It is there on every release from the floor on, unlike
// BCryptGenRandom's system-preferred generator on the oldest.
bool gen_random(void* buffer, uint32_t length) {
  HMODULE advapi32 = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (advapi32 == nullptr) return false;
  using GenRandomFn = BOOLEAN(WINAPI*)(PVOID buffer, ULONG length);
  auto gen_random = reinterpret_cast<GenRandomFn>(
      reinterpret_cast<void*>(GetProcAddress(advapi32, "SystemFunction036")));
  return gen_random != nullptr && gen_random(buffer, length) != FALSE;
}

// userenv rather than shell32, whose loading brings user32, gdi32 and ole32 along: under Wine some
// 30 ms of every run for the one folder that the directory cache starts with.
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
  int length =
      WideCharToMultiByte(CP_ACP, 0, w(text), -1, narrow_text, sizeof narrow_text, "?", nullptr);
  if (length == 0) return false;
  fwrite(format, 1, static_cast<size_t>(conversion - format), stderr);
  fputs(narrow_text, stderr);
  fputs(conversion + 3, stderr);
  return true;
}

}  // namespace

bool crt_fprintf_stderr(const char* format, ...) {
  // A GUI program started from the desktop has no standard error; msvcrt's stream then
  // fails every write, but the handle says so before anything is formatted.
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return false;
  _setmode(_fileno(stderr), _O_BINARY);
  clearerr(stderr);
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
  bool failed = false;
  if (!written) failed = __ms_vfprintf(stderr, format, arguments) < 0;
  va_end(arguments);
  // The line must be on the stream before an abort that flushes nothing; msvcrt under Wine
  // was seen to hold it in a buffer when standard error is a pipe or a file.
  failed |= fflush(stderr) != 0;
  return !failed && !ferror(stderr);
}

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

}  // namespace sys
