// UTF-16 text helpers with the meaning the launcher relies on from the Windows C runtime,
// written out so that they mean the same on Linux (where wchar_t is 4 bytes and long 64 bits).
//
// Bounded wide buffer: a fixed array of code units holding one NUL-terminated text. Its
// capacity counts the terminator. Every copy or append checks the room first and ends the
// process through the runtime's abort when the text and its terminator would not fit:
// nothing is ever cut short.
#pragma once

#include <cstddef>
#include <cstdint>

namespace text {

size_t wide_length(const char16_t* text);

// Copies the NUL-terminated source into the destination; aborts when the source holds more
// than capacity - 1 code units. Copies from the first unit to the last, so it also moves a
// text towards the start of its own buffer.
void copy_bounded(char16_t* destination, const char16_t* source, size_t capacity);

// The last backslash of the text, or null when it holds none.
char16_t* find_last_backslash(char16_t* text);

// What follows the text's last backslash (the whole text when it holds none): a path's last
// component.
const char16_t* last_component(const char16_t* path);

// Appends one code unit (or a text) behind the buffer's text; aborts when it does not fit.
void append_unit(char16_t* buffer, char16_t unit, size_t capacity);
void append_text(char16_t* buffer, const char16_t* text, size_t capacity);

// FNV-1a over the text's code units, with ASCII a-z folded onto A-Z when asked (as the file
// system folds a path's letters), and the value as 16 lower-case hex digits behind the
// buffer's text (aborts when they do not fit): how the names of kernel objects that stand for
// a directory are made.
uint64_t fnv1a_hash(const char16_t* text, bool fold_ascii_case);
void append_hex64(char16_t* buffer, uint64_t value, size_t capacity);

// _wcsdup through the runtime's malloc: null when the heap is exhausted.
char16_t* duplicate_wide(const char16_t* text);

// wcscmp == 0, wcsncmp, and _wcsicmp in the "C" locale (only A-Z fold onto a-z).
bool wide_equal(const char16_t* a, const char16_t* b);
int wide_compare_n(const char16_t* a, const char16_t* b, size_t count);
int wide_compare_ascii_nocase(const char16_t* a, const char16_t* b);

// wcstol with base 10 and Windows' 32-bit long: skips leading white space, takes a sign,
// sets *out_of_range (errno == ERANGE) and clamps when the number does not fit 32 bits.
// *end points after the last digit, or at text when there is none.
int32_t parse_long32(const char16_t* text, const char16_t** end, bool* out_of_range);

// swprintf "%ld" and "%06ld" of a 32-bit value, and "%lld": write into buffer, return length.
size_t format_decimal(char16_t* buffer, size_t capacity, int64_t value, int min_digits);

// Only 0-9: the Windows runtime's iswdigit takes other Unicode digits too.
bool is_ascii_digit(char16_t unit);

// Widens the 8-bit text byte by byte behind the buffer's text (mbstowcs in the "C" locale);
// aborts when it does not fit.
void append_narrow_to_wide(char16_t* buffer, const char* text, size_t capacity);

}  // namespace text
