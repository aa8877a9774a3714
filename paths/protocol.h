// The environment protocol between the parent, its child and the packaged application: the
// variables' names and the process id's text, written by the parent and read back by the
// spec expansion in both roles.
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol {

// The parent's process id; the child takes it as its own {PID} and to recognise its parent.
inline constexpr const char* parent_variable = "VORLEX_ONEFILE_PARENT";
// The values the parent's expansion drew, inherited so that the child expands the same spec
// to the same directory.
inline constexpr const char* start_variable = "VORLEX_ONEFILE_START";
inline constexpr const char* time_us_variable = "VORLEX_ONEFILE_TIME_US";
inline constexpr const char* random_variable = "VORLEX_ONEFILE_RANDOM";
// For the packaged application: the executable's directory and the program name as typed.
inline constexpr const char* directory_variable = "VORLEX_ONEFILE_DIRECTORY";
inline constexpr const char* original_argv0_variable = "VORLEX_ORIGINAL_ARGV0";

// Room for a process id's text: a sign, 10 digits and the terminator.
constexpr size_t process_id_text_capacity = 12;

// The process id as "%ld" of the DWORD writes it with Windows' 32-bit long; returns the
// length.
size_t format_process_id(char16_t (&text)[process_id_text_capacity], uint32_t process_id);

// A process id in the one form the parent writes it, "%ld" of a positive 32-bit id: 1 to 10
// ASCII digits, the first not 0, at most 2147483647; no sign, no white space. Any other
// spelling of a number (" 42", "+42", "042") is refused, so that one process has one text.
bool parse_process_id(const char16_t* text, uint32_t* process_id);

}  // namespace protocol
