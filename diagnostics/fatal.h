// The launcher's fatal endings: one line on the stream that belongs to the message, then
// exit code 2; or the runtime's abort without a message. None of these returns except
// print_system_error.
#pragma once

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

// Writes "message ([Error code] system text)" and a line feed to standard error.
void print_system_error(const char* message, uint32_t code);

// puts(message) to standard output, then exit(2).
[[noreturn]] void fatal_message(const char* message);

// message and a line feed on standard error, then exit(2): for the launcher's own errors
// that have no system code (an archive without a program DLL).
[[noreturn]] void fatal_error_line(const char* message);

// print_system_error, then exit(2).
[[noreturn]] void fatal_system_error(const char* message, uint32_t code);

// "Error, failed to open '<path>' for writing." on standard error, then exit(2).
[[noreturn]] void fatal_open_failed(const char16_t* path);

// "Error, the unpack directory '<path>' exists already." on standard error, then exit(2): a
// run never writes into a directory it did not make itself.
[[noreturn]] void fatal_unpack_directory_exists(const char16_t* directory);

// "Error, couldn't runtime expand spec '<spec>'." on standard error, then the runtime's abort.
[[noreturn]] void fatal_spec_expansion(const char16_t* spec);

// A condition the launcher has no words for: a buffer that would overflow, a malformed
// protocol variable, a failed conversion.
[[noreturn]] void abort_process();

}  // namespace diagnostics
