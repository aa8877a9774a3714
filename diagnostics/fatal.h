// The launcher's fatal endings: one line on the stream that belongs to the message, then
// exit code 2; or the runtime's abort without a message. None of these returns except
// print_system_error.
//
// Some endings add a reason on a second line: what the first line, whose words are fixed,
// cannot say (which variable chose the directory that cannot be written, which DLL is
// missing). When the stream cannot take the first line (a GUI program started from the
// desktop has no standard handles), both lines are shown in a message box instead, titled
// with the executable's file name; the process ends once it is closed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace diagnostics {

// The messages, byte for byte. "couldn't launch child" has no full stop: the format of
// print_system_error follows it directly.
inline constexpr const char* msg_no_attached_data = "Error, couldn't find attached data header.";
inline constexpr const char* msg_no_memory = "Error, couldn't allocate memory.";
inline constexpr const char* msg_decode_failed = "Error, couldn't decode attached data.";
inline constexpr const char* msg_signal_handler = "Error, failed to register signal handler.";
inline constexpr const char* msg_entry_point = "Error, DLL entry point not found.";
inline constexpr const char* msg_load_dll = "Error, load DLL.";
inline constexpr const char* msg_unpack_failed = "Error, couldn't unpack file to target path.";
inline constexpr const char* msg_launch_child = "Error, couldn't launch child";
inline constexpr const char* msg_user_unknown = "Error, couldn't read the current user's identity.";
inline constexpr const char* msg_no_program_dll =
    "Error, the attached archive holds no program DLL.";
inline constexpr const char* msg_command_line_too_long =
    "Error, the command line is too long to start the program.";
inline constexpr const char* msg_parent_unexaminable =
    "Error, couldn't examine the parent process.";
inline constexpr const char* msg_executable_not_held =
    "Error, couldn't keep the executable from being replaced.";
inline constexpr const char* msg_executable_replaced =
    "Error, the executable was replaced before the program could start.";

// The second line of an ending, in UTF-16, built by the code that meets the failure; empty
// when there is nothing to add. Its appends cut off what does not fit: a reason helps the
// reader and is never worth an abort of its own.
constexpr size_t reason_capacity = 8192;
struct Reason {
  char16_t text[reason_capacity] = {};
  size_t length = 0;
};
void reason_append(Reason& reason, const char16_t* text);
// An 8-bit ASCII text, widened byte by byte.
void reason_append_narrow(Reason& reason, const char* text);
// "[Error <code>] " and the system's text for the code (as print_system_error asks for it),
// without its trailing line breaks; "[Error <code>]" alone when the system has none.
void reason_append_system_text(Reason& reason, uint32_t code);

// Writes "message ([Error code] system text)" and a line feed to standard error.
void print_system_error(const char* message, uint32_t code);

// puts(message) to standard output, then exit(2).
[[noreturn]] void fatal_message(const char* message);

// message and a line feed on standard error, then exit(2): for the launcher's own errors
// that have no system code (an archive without a program DLL).
[[noreturn]] void fatal_error_line(const char* message);

// print_system_error, then the reason's line when it has one, then exit(2).
[[noreturn]] void fatal_system_error(const char* message, uint32_t code,
                                     const Reason* reason = nullptr);

// "Error, failed to open '<path>' for writing." on standard error, then the reason's line
// when it has one, then exit(2).
[[noreturn]] void fatal_open_failed(const char16_t* path, const Reason* reason = nullptr);

// "Error, the unpack directory '<path>' exists already." on standard error, then the
// reason's line when it has one, then exit(2): a run never writes into a directory it did
// not make itself.
[[noreturn]] void fatal_unpack_directory_exists(const char16_t* directory,
                                                const Reason* reason = nullptr);

// "Error, couldn't runtime expand spec '<spec>'." on standard error, then the runtime's abort.
[[noreturn]] void fatal_spec_expansion(const char16_t* spec);

// A condition the launcher has no words for: a buffer that would overflow, a malformed
// protocol variable, a failed conversion.
[[noreturn]] void abort_process();

}  // namespace diagnostics
