// An in-memory Windows behind the seam, for the host unit tests.
//
// One process-wide `fake::world()` holds everything the launcher can observe: environment,
// file system, processes, loaded DLLs, console handler, standard streams. Every seam call is
// written to a call log ("CreateDirectoryW C:\\x") and can be made to fail: the Nth call of a
// function, or every call from the Nth on, with a chosen GetLastError code; after_call sees
// each call's log line when it returns. crt_exit and crt_abort throw `fake::Ended`, so a
// test can run a fatal path and look at what it left.
//
// The model (this world, handles, the injections) is in model.cpp, the wrappers that make the
// seam's calls in fake_system.cpp, each starting with the same guard (model.h).
//
// Paths are compared exactly (no case folding): tests spell them consistently.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/system.h"

namespace fake {

struct Ended {
  enum class Kind { exit, abort };
  Kind kind;
  int code;
};

// A DLL the fake LoadLibraryExW can load: which exports it has and what run_code does.
struct Dll {
  std::set<std::string> exports = {"run_code"};
  std::function<int32_t(int32_t argc, char16_t** argv, const char16_t* dll_path)> run_code;
};

// The child that CreateProcessW starts.
struct Child {
  uint32_t exit_code = 0;
  bool ignores_events = false;  // a finite wait times out until it is terminated
  bool terminated = false;
  uint32_t terminated_with = 0;
};

struct World {
  // --- environment (names compare without regard to ASCII case, as on Windows)
  std::map<std::u16string, std::u16string> environment;

  // --- values of spec tokens
  std::u16string temp_path = u"C:\\T\\";
  uint32_t process_id = 4242;
  // What RtlGenRandom gives, byte after byte, repeated.
  std::vector<uint8_t> random_bytes = {0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2};
  size_t random_position = 0;
  int64_t file_time = 133000000000000000;  // 100 ns units since 1601
  std::map<int, std::u16string> shell_folders = {
      {sys::csidl_profile, u"C:\\users\\me"},
      {sys::csidl_local_appdata, u"C:\\users\\me\\AppData\\Local"}};
  std::u16string current_directory = u"C:\\work";

  // --- the running executable and other processes
  std::u16string module_file_name = u"C:\\Apps\\tool.exe";
  std::map<std::u16string, std::u16string> final_paths;  // path as opened -> final path
  std::map<std::u16string, std::u16string> short_paths;  // directory -> its short form
  std::map<uint32_t, std::u16string> processes;          // live process id -> image path
  // Processes that have ended but can still be opened (a handle to them is still open
  // somewhere): OpenProcess succeeds, the image path cannot be read (error 5), a wait on
  // them returns at once.
  std::set<uint32_t> exited_processes;

  // --- the C runtime's arguments, as it parsed the command line
  std::vector<std::u16string> argv = {u"tool.exe"};

  // --- file system
  std::set<std::u16string> directories = {u"C:\\T", u"C:\\users", u"C:\\users\\me", u"C:\\Apps",
                                          u"C:\\work"};
  std::map<std::u16string, std::string> files;
  // Held open by another process for reading, sharing reading and writing but not deleting:
  // an open for DELETE access fails with a sharing violation. The same sharing check as for
  // opened_elsewhere below and the handles of this process (model.h, sharing_allows).
  std::set<std::u16string> locked_files;
  // Opens that other processes hold, by the path they opened, generic rights allowed: every
  // open of that path (CreateFileW, DeleteFileW, the loader's, CreateProcessW's of it as
  // image) must pass the sharing check against each (model.h, sharing_allows).
  struct OtherOpen {
    uint32_t access;
    uint32_t share;
  };
  std::multimap<std::u16string, OtherOpen> opened_elsewhere;
  // A file's identity, for a test that puts another file under a name; a file not named here
  // has one made from its path, so that a path keeps naming the same file.
  std::map<std::u16string, sys::FileIdentity> file_identities;
  // Files and directories whose read-only attribute is set: they refuse to be deleted.
  std::set<std::u16string> read_only;
  // Symbolic links and junctions: the link's path -> what it points at. A path that passes
  // through a link resolves to the target; the link itself is listed in its parent with the
  // reparse-point attribute, and opened as itself with FILE_FLAG_OPEN_REPARSE_POINT.
  struct Link {
    std::u16string target;
    bool directory;
  };
  std::map<std::u16string, Link> links;
  // Creation and last-write time of an entry as listed (100 ns units since 1601); 0 (the
  // year 1601) for one not named here.
  std::map<std::u16string, int64_t> times;
  // The security descriptor (owner and DACL, self-relative) of every file and directory
  // CreateFileW and CreateDirectoryW made, by its path, as Windows stores it (model.h,
  // descriptor_for_new); a test may set one for any path. A path without one (put in place
  // by a test) is owned by the user and carries what its directory passes on; at the top,
  // the descriptor Wine makes up for a directory of mode 755:
  // O:<user>D:(A;OICI;FA;;;SY)(A;OICI;FA;;;<user>)(A;OICI;0x1200a9;;;WD).
  std::map<std::u16string, std::vector<uint8_t>> descriptors;
  // The process token's user: S-1-5-21-1-2-3-1001.
  std::vector<uint8_t> user_sid = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 1, 0,
                                   0, 0, 2, 0, 0, 0, 3, 0, 0,  0, 0xE9, 3, 0, 0};
  // The token's default owner (TOKEN_OWNER), the owner of what is created without one:
  // the user, or the Administrators group (S-1-5-32-544) for an elevated administrator.
  std::vector<uint8_t> default_owner = user_sid;
  // Whether the process token is elevated (TokenElevation); Wine's never is.
  bool elevated = false;
  // Bytes that still fit on the disk: WriteFile writes and counts only these.
  uint64_t write_room = UINT64_MAX;

  // --- program DLLs by full path
  std::map<std::u16string, Dll> dlls;
  std::vector<std::u16string> dll_directories;

  // --- child processes
  Child child;
  struct Launch {
    std::u16string application;
    std::u16string command_line;
    bool inherit_handles;
    uint32_t creation_flags;
    sys::StartupInfo startup;
  };
  std::vector<Launch> launches;

  // --- the child's job object
  bool child_in_job = false;  // AssignProcessToJobObject succeeded for the child
  bool child_resumed = false;

  // --- threads that CreateThread started; the fake runs none of them by itself
  struct StartedThread {
    sys::ThreadFn routine;
    void* argument;
  };
  std::vector<StartedThread> started_threads;

  // --- named events (the runs' liveness tokens): handles open in this process, and those
  // other processes hold
  struct NamedEvent {
    int handles_here = 0;
    int handles_elsewhere = 0;
    bool signalled = false;
    bool foreign = false;  // another user's: OpenEventW is denied
  };
  std::map<std::u16string, NamedEvent> events;
  // How many handles this process holds to the named event (0 when it does not exist).
  int token_handles(const std::u16string& name) const {
    auto it = events.find(name);
    return it == events.end() ? 0 : it->second.handles_here;
  }

  // --- named mutexes (the cache's one extraction per version)
  struct NamedMutex {
    int handles_here = 0;
    int handles_elsewhere = 0;
    bool owned_here = false;
    bool owned_elsewhere = false;  // a live holder in another process: a wait times out
    bool abandoned = false;        // its holder ended holding it: the next wait owns it
    bool foreign = false;          // another user's: CreateMutexW is denied
  };
  std::map<std::u16string, NamedMutex> mutexes;

  // --- console
  sys::CtrlHandlerFn ctrl_handler = nullptr;

  // --- user32 and the session's end
  bool user32_loaded = false;
  uint32_t shutdown_level = 0x280;  // the system's default
  uint32_t shutdown_flags = 0;
  std::map<std::u16string, sys::WindowProcFn> window_classes;
  // The windows CreateWindowExW made; a window is its index + 1.
  struct Window {
    std::u16string class_name;
    void* user_data = nullptr;
  };
  std::vector<Window> windows;
  // What the system sends the thread's windows while its message loop runs, in order; the
  // loop then ends as at WM_QUIT. Each message goes to every window, as the session's
  // messages go to every top-level window; its answers are kept in window_answers.
  struct WindowMessage {
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
  };
  std::vector<WindowMessage> window_messages;
  std::vector<intptr_t> window_answers;

  // --- messages
  std::map<uint32_t, std::string> system_texts = {
      {2, "The system cannot find the file specified.\r\n"},
      {3, "The system cannot find the path specified.\r\n"},
      {5, "Access is denied.\r\n"},
      {32,
       "The process cannot access the file because it "
       "is being used by another process.\r\n"},
      {80, "The file exists.\r\n"},
      {126, "The specified module could not be found.\r\n"},
      {183, "Cannot create a file when that file already exists.\r\n"},
      {193, "%1 is not a valid Win32 application.\r\n"}};
  std::string out;  // standard output
  std::string err;  // standard error
  // A stream that the process lacks (a GUI program started from the desktop) or whose writes
  // fail: nothing reaches it, and puts and fprintf report failure.
  bool out_usable = true;
  bool err_usable = true;
  // The message boxes shown, in order: each one's title and text. user32 is loaded only
  // through load_user32 ("LoadLibraryExW user32.dll 2048" in the log), which sets
  // user32_loaded.
  struct MessageBox {
    std::u16string title;
    std::u16string text;
  };
  std::vector<MessageBox> message_boxes;

  // --- what a program DLL's imports are looked up against
  std::u16string system_directory = u"C:\\windows\\system32";
  uint16_t machine = 0x014C;  // IMAGE_FILE_MACHINE_I386

  // --- the payload blob in the image
  std::vector<uint8_t> blob;
  bool blob_present = true;
  // The spec slot's text; spec_slot_terminated false: a slot without a terminator.
  std::u16string spec_slot = u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
  // The cache record's bytes (format/cache_record.h), all zero but for the signature when
  // the executable was packed without the cache, and the index at its RVA.
  std::vector<uint8_t> cache_record;
  std::vector<uint8_t> cache_index;
  bool spec_slot_terminated = true;

  // --- time spent in Sleep, in milliseconds
  uint64_t slept_ms = 0;

  // --- the C runtime's heap: the blocks crt_malloc gave out and crt_free has not taken
  // back, with their sizes (a block of an earlier world freed in this one is let go)
  std::map<const void*, size_t> live_blocks;
  size_t live_bytes() const {
    size_t total = 0;
    for (const auto& [block, size] : live_blocks) total += size;
    return total;
  }

  // --- call log and failure injection
  std::vector<std::string> calls;
  // Runs after every logged call, with its log line: a test can change the world between
  // calls (a directory that turns into a file, a short path that grows).
  std::function<void(const std::string& call)> after_call;

  // The Nth call (1-based) of `function` (the Win32 name, "malloc" for crt_malloc) fails
  // with `error`; with from_then_on every later call fails too. A name that is not one of
  // the seam's functions the fake can fail throws std::invalid_argument, so that a typo
  // fails the test instead of injecting nothing.
  void fail(const std::string& function, int nth, uint32_t error = 0, bool from_then_on = false);

  // How often `function` was called, optionally only with this log line's argument text.
  int count(const std::string& function) const;
  int count_call(const std::string& line) const;

  // Internal state.
  struct Injection {
    int nth;
    uint32_t error;
    bool from_then_on;
    bool fired;  // it hit a call
  };
  std::map<std::string, std::vector<Injection>> injections;
  std::map<std::string, int> call_numbers;
  uint32_t last_error = 0;
  std::vector<std::vector<char>> message_buffers;
  std::vector<std::vector<char16_t>> argv_storage;
  std::vector<char16_t*> argv_pointers;
};

// The world of the current test; reset() gives a fresh one (call it in SetUp).
World& world();
void reset();

// The injected failures that never hit a call ("CreateDirectoryW call 3"), in every world
// since the last time this was asked; the unit tests' listener fails a test that leaves one.
std::vector<std::string> take_unfired_injections();

// Splits a command line by the rules of CommandLineToArgvW, which read the launcher's quoted
// form as the C runtime does (for round-trip tests).
std::vector<std::u16string> split_command_line(const std::u16string& command_line);

std::string utf8(const std::u16string& text);
std::u16string utf16(const std::string& text);

// Runs body and returns how the process ended (body must end it).
Ended run_to_end(const std::function<void()>& body);

}  // namespace fake
