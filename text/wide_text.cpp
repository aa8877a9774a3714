#include "text/wide_text.h"

#include "diagnostics/fatal.h"
#include "platform/system.h"

namespace text {

namespace {

constexpr int32_t long_max = 2147483647;
constexpr int64_t long_min = -2147483648LL;

// iswspace in the "C" locale for the characters a number text can meet: tab, line feed,
// vertical tab, form feed, carriage return and blank.
bool is_ascii_space(char16_t unit) { return unit == u' ' || (unit >= u'\t' && unit <= u'\r'); }

// mbstowcs of one byte in the "C" locale, which the launcher never changes: the Windows
// runtime maps every byte to the code unit of the same value, so no byte fails to convert.
char16_t widen_byte(char byte) { return static_cast<char16_t>(static_cast<unsigned char>(byte)); }

char16_t fold_ascii(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? unit + 32 : unit; }

}  // namespace

size_t wide_length(const char16_t* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

void copy_bounded(char16_t* destination, const char16_t* source, size_t capacity) {
  size_t length = wide_length(source);
  if (length + 1 > capacity) diagnostics::abort_process();
  // Strictly first to last: a move towards the start of the same buffer reads each unit
  // before anything overwrites it.
  for (size_t i = 0; i <= length; ++i) destination[i] = source[i];
}

char16_t* find_last_backslash(char16_t* text) {
  char16_t* last = nullptr;
  for (char16_t* p = text; *p != 0; ++p) {
    if (*p == u'\\') last = p;
  }
  return last;
}

const char16_t* last_component(const char16_t* path) {
  const char16_t* name = path;
  for (const char16_t* p = path; *p != 0; ++p) {
    if (*p == u'\\') name = p + 1;
  }
  return name;
}

void append_unit(char16_t* buffer, char16_t unit, size_t capacity) {
  size_t length = wide_length(buffer);
  if (length + 2 > capacity) diagnostics::abort_process();
  buffer[length] = unit;
  buffer[length + 1] = 0;
}

void append_text(char16_t* buffer, const char16_t* text, size_t capacity) {
  size_t length = wide_length(buffer);
  if (length + wide_length(text) + 1 > capacity) diagnostics::abort_process();
  copy_bounded(buffer + length, text, capacity - length);
}

uint64_t fnv1a_hash(const char16_t* text, bool fold_ascii_case) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (; *text != 0; ++text) {
    char16_t unit = *text;
    if (fold_ascii_case && unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 32);
    hash ^= static_cast<uint16_t>(unit);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

void append_hex64(char16_t* buffer, uint64_t value, size_t capacity) {
  for (int shift = 60; shift >= 0; shift -= 4) {
    append_unit(buffer, u"0123456789abcdef"[(value >> shift) & 15], capacity);
  }
}

char16_t* duplicate_wide(const char16_t* text) {
  size_t length = wide_length(text);
  auto* copy = static_cast<char16_t*>(sys::crt_malloc((length + 1) * sizeof(char16_t)));
  if (copy == nullptr) return nullptr;
  for (size_t i = 0; i <= length; ++i) copy[i] = text[i];
  return copy;
}

bool wide_equal(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// wchar_t is unsigned 16 bits on Windows: units compare as unsigned values.
int wide_compare_n(const char16_t* a, const char16_t* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

// _wcsicmp folds to lower case before comparing, so "_" sorts before "A".
int wide_compare_ascii_nocase(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    char16_t x = fold_ascii(*a);
    char16_t y = fold_ascii(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

int32_t parse_long32(const char16_t* text, const char16_t** end, bool* out_of_range) {
  const char16_t* p = text;
  while (is_ascii_space(*p)) ++p;
  bool negative = false;
  if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
  if (!is_ascii_digit(*p)) {
    if (end != nullptr) *end = text;
    if (out_of_range != nullptr) *out_of_range = false;
    return 0;
  }
  // The magnitude saturates just past the largest one that fits; the digits are still
  // consumed, as wcstol does.
  int64_t magnitude = 0;
  const int64_t limit = negative ? -long_min : long_max;
  bool overflow = false;
  for (; is_ascii_digit(*p); ++p) {
    if (!overflow) {
      magnitude = magnitude * 10 + (*p - u'0');
      overflow = magnitude > limit;
    }
  }
  if (end != nullptr) *end = p;
  if (out_of_range != nullptr) *out_of_range = overflow;
  if (overflow) return negative ? static_cast<int32_t>(long_min) : long_max;
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// min_digits is the field width of "%0Nld": the sign counts towards it, as in printf.
size_t format_decimal(char16_t* buffer, size_t capacity, int64_t value, int min_digits) {
  bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char16_t digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t width = count + (negative ? 1 : 0);
  size_t zeros = min_digits > 0 && static_cast<size_t>(min_digits) > width
                     ? static_cast<size_t>(min_digits) - width
                     : 0;
  size_t length = width + zeros;
  if (length + 1 > capacity) diagnostics::abort_process();
  size_t at = 0;
  if (negative) buffer[at++] = u'-';
  while (zeros-- > 0) buffer[at++] = u'0';
  while (count > 0) buffer[at++] = digits[--count];
  buffer[at] = 0;
  return length;
}

bool is_ascii_digit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

void append_narrow_to_wide(char16_t* buffer, const char* text, size_t capacity) {
  size_t length = wide_length(buffer);
  for (; *text != '\0'; ++text) {
    if (length + 2 > capacity) diagnostics::abort_process();
    buffer[length++] = widen_byte(*text);
    buffer[length] = 0;
  }
}

}  // namespace text
