/*
 * Checks the cache options, stores them in the stub's fixed-size record and reads that record back
 * for display. The two *_problem functions return a reason or nothing, and their callers add the
 * option's name and throw. take_cache_option judges each value alone, while check_cache_options
 * needs the complete set and so belongs after the last option. Writing takes the offset from
 * find_cache_record and the name from cache_name_for, and relies on these checks for texts that
 * fit their fields.
 */
#include "pack/cache_options.h"

#include <cstddef>
#include <cstring>
#include <filesystem>

#include "format/cache_record.h"
#include "format/spec_language.h"
#include "pack/app/windows_names.h"
#include "pack/byte_io.h"
#include "pack/pack_error.h"
#include "pack/printable.h"
#include "pack/utf.h"

namespace pack {
namespace {

using spec_language::Piece;
using spec_language::TokenKind;

// The room the record gives the name; far below a component's 255 units, and short enough
// that <base>\onefile\<name>\<key> stays well inside the launcher's path buffer.
constexpr size_t longest_name = 64;

// Fills a field of `capacity` UTF-16 units. The text must fit, with room for a zero unit if its
// reader needs one; the length is not checked here.
void put_text(uint8_t* field, size_t capacity, const std::u16string& text) {
  // The capacity is in units of two bytes, hence the doubling. Clearing the whole field leaves
  // zeros behind a short text, and the first of them ends it for describe_cache_record.
  std::memset(field, 0, 2 * capacity);
  for (size_t i = 0; i < text.size(); ++i) put_u16(field + 2 * i, text[i]);
}

}  // namespace

// `value` is called only for the two options that have an argument, so a plain switch or an option
// of someone else's does not use one up. When an option is repeated, the later value replaces the
// earlier.
bool take_cache_option(const std::string& option, const std::function<std::string()>& value,
                       CacheOptions& cache) {
  if (option == "--cache") {
    cache.on = true;
  } else if (option == "--cache-verify") {
    cache.verify = true;
  } else if (option == "--cache-dir") {
    cache.base = value();
    if (auto problem = cache_dir_spec_problem(*cache.base))
      throw PackError("--cache-dir '" + printable_name(*cache.base) + "': " + *problem);
  } else if (option == "--cache-name") {
    cache.name = value();
    if (auto problem = cache_name_problem(*cache.name))
      throw PackError("--cache-name '" + printable_name(*cache.name) + "': " + *problem);
  } else {
    return false;
  }
  return true;
}

void check_cache_options(const CacheOptions& cache) {
  // With --cache given, every combination is fine; without it, the first companion found is
  // reported.
  if (cache.on) return;
  if (cache.verify) throw PackError("--cache-verify applies only with --cache");
  if (cache.base) throw PackError("--cache-dir applies only with --cache");
  if (cache.name) throw PackError("--cache-name applies only with --cache");
}

// A base, then literal directories: no per-run token (the directory must be the same for
// every start) and no program path (which differs with how the executable was started).
std::optional<std::string> cache_dir_spec_problem(const std::string& spec) {
  const std::optional<std::u16string> wide = utf8_to_utf16(spec);
  if (!wide) return std::string("not valid UTF-8");
  // One unit is kept for the terminating zero, so the longest spec accepted has
  // cache_base_capacity - 1 units.
  if (wide->size() + 1 > payload::cache_base_capacity)
    return "longer than the " + std::to_string(payload::cache_base_capacity - 1) +
           " UTF-16 units the executable holds";
  spec_language::Tokenizer tokenizer(wide->data(), wide->size());
  // True until one piece has been accepted. It forces a base token to the front, and if still true
  // after the loop, the spec had no pieces at all.
  bool first = true;
  std::string components;  // the literal text after the base, as written
  for (Piece piece; tokenizer.next(piece);) {
    switch (piece.kind) {
      case Piece::Kind::unclosed:
        return std::string("a '{' without its '}'");
      case Piece::Kind::stray_close:
        return std::string("a '}' outside a token");
      case Piece::Kind::token: {
        const auto* token = spec_language::find_token(piece.text, piece.length);
        const std::string shown = *utf16_to_utf8(std::u16string_view(piece.text, piece.length));
        if (token == nullptr) return "unknown token {" + printable_name(shown) + "}";
        // Tested before the position, so that a per-run token gets its own explanation wherever it
        // stands.
        if (token->kind == TokenKind::per_run)
          return "{" + printable_name(shown) +
                 "} differs from run to run; the cache is one directory for every start";
        // Refuses a second base as well as a token of any other kind: "{TEMP}\{HOME}" fails on its
        // second token because first is already false.
        if (!first || token->kind != TokenKind::base)
          return std::string(
              "must start with {TEMP}, {CACHE_DIR}, {HOME} or {PROGRAM_DIR}, followed by "
              "nothing or a backslash and directories");
        break;
      }
      case Piece::Kind::literal:
        if (first)
          return std::string(
              "must start with {TEMP}, {CACHE_DIR}, {HOME} or {PROGRAM_DIR}, so that the "
              "directory does not depend on the current directory");
        components += *utf16_to_utf8(std::u16string_view(piece.text, piece.length));
        break;
    }
    first = false;
  }
  if (first) return std::string("is empty");
  // A base alone, such as "{TEMP}", is complete.
  if (components.empty()) return std::nullopt;
  // Without the separator, "{TEMP}x" would lengthen the base's own last component instead of
  // naming a directory below it.
  if (components[0] != '\\')
    return std::string("the base must be followed by nothing or by a backslash");
  // For "{TEMP}\a\b" the components are "\a\b", and this leaves "a/b" once the separators are
  // turned.
  std::string relative = components.substr(1);
  for (char& c : relative) c = c == '\\' ? '/' : c;
  // Catches "{TEMP}\" and a trailing backslash as in "{TEMP}\a\"; the loop below finds empty
  // components in the middle, as in "a//b".
  if (relative.empty() || relative.back() == '/') return std::string("an empty path component");
  for (size_t start = 0;;) {
    const size_t end = relative.find('/', start);
    // For the last component `end` is npos, and substr cuts the oversized count down to what is
    // left.
    const std::string component = relative.substr(start, end - start);
    if (component.empty()) return std::string("an empty path component");
    if (component == "." || component == "..")
      return "'" + printable_name(component) + "' leaves the base";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (auto problem = windows_name_problem(relative)) return "a directory " + *problem;
  return std::nullopt;
}

std::optional<std::string> cache_name_problem(const std::string& name) {
  const std::optional<std::u16string> wide = utf8_to_utf16(name);
  if (!wide) return std::string("not valid UTF-8");
  if (wide->empty()) return std::string("is empty");
  // Counted in UTF-16 units, as the record stores them, not in UTF-8 bytes: "é" counts once, and a
  // character outside the basic plane twice.
  if (wide->size() > longest_name)
    return "is longer than " + std::to_string(longest_name) + " UTF-16 units";
  // Searching the UTF-8 bytes is enough, because an ASCII byte never occurs inside a multi-byte
  // sequence.
  if (name.find_first_of("/\\") != std::string::npos)
    return std::string("holds a path separator; it is one directory name");
  if (name.find_first_of("{}") != std::string::npos)
    return std::string("holds a brace, which the runtime spec language reserves");
  if (name == "." || name == "..") return std::string("is no directory name of its own");
  if (auto problem = windows_name_problem(name)) return *problem;
  return std::nullopt;
}

std::string cache_name_for(const CacheOptions& cache, const std::string& output) {
  // Returned unchecked, since take_cache_option has already judged it.
  if (cache.name) return *cache.name;
  std::string name = std::filesystem::path(output).filename().string();
  // Drops the extension in any letter case: "App.EXE" has 7 bytes and is cut to the 3 of "App". A
  // file called just ".exe" becomes empty, which the check below refuses.
  if (name.size() >= 4) {
    std::string extension = name.substr(name.size() - 4);
    // The cast matters because tolower is undefined for negative values, which a non-ASCII char
    // can have.
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".exe") name.resize(name.size() - 4);
  }
  if (auto problem = cache_name_problem(name))
    throw PackError("the cache's name '" + printable_name(name) + "' (the output's name) " +
                    *problem + "; give one with --cache-name");
  return name;
}

std::optional<std::string> describe_cache_record(const RandomAccessInput& executable,
                                                 const pe::Headers& headers) {
  uint64_t offset = 0;
  // A missing record is a normal answer here, so the error becomes "nothing"; find_cache_record
  // lets the same error through.
  try {
    offset = find_record(executable, headers, payload::cache_record_signature,
                         sizeof(payload::CacheRecord), "cache record");
  } catch (const PackError&) {
    return std::nullopt;
  }
  const std::vector<uint8_t> record = executable.read_vector(offset, sizeof(payload::CacheRecord));
  using payload::CacheRecord;
  const uint32_t flags = get_u32(&record[offsetof(CacheRecord, flags)]);
  if ((flags & payload::cache_flag_on) == 0) return std::nullopt;
  // Reads up to the first zero unit or the field's end, so a field without a terminator stays
  // within its bounds. Invalid UTF-16 shows as "?".
  auto text = [&](size_t at, size_t capacity) {
    std::u16string units;
    for (size_t i = 0; i < capacity; ++i) {
      const char16_t unit = char16_t(get_u16(&record[at + 2 * i]));
      if (unit == 0) break;
      units += unit;
    }
    return printable_name(utf16_to_utf8(units).value_or("?"));
  };
  return "cache: " + text(offsetof(CacheRecord, base), payload::cache_base_capacity) +
         "\\onefile\\" + text(offsetof(CacheRecord, name), payload::cache_name_capacity) + "\\" +
         text(offsetof(CacheRecord, key), payload::cache_key_capacity) +
         ((flags & payload::cache_flag_verify) != 0
              ? ", checked by names, kinds, sizes and content hashes"
              : ", checked by names, kinds and sizes");
}

uint64_t find_cache_record(const Stub& stub) {
  MemoryInput input(stub.bytes, stub.name);
  return find_record(input, stub.headers, payload::cache_record_signature,
                     sizeof(payload::CacheRecord), "cache record");
}

// `record_offset` must come from find_cache_record for these same bytes, as it is used without a
// check. The on flag is set whatever cache.on says, so this is to be called only for a cached
// executable.
void write_cache_record(std::vector<uint8_t>& image, uint64_t record_offset,
                        const CacheOptions& cache, const std::string& name, const std::string& key,
                        uint32_t index_rva, uint32_t index_length) {
  using payload::CacheRecord;
  uint8_t* record = image.data() + record_offset;
  put_u32(record + offsetof(CacheRecord, flags),
          payload::cache_flag_on | (cache.verify ? payload::cache_flag_verify : 0));
  put_u32(record + offsetof(CacheRecord, index_rva), index_rva);
  put_u32(record + offsetof(CacheRecord, index_length), index_length);
  put_text(record + offsetof(CacheRecord, base), payload::cache_base_capacity,
           *utf8_to_utf16(cache.base.value_or("{CACHE_DIR}")));
  put_text(record + offsetof(CacheRecord, name), payload::cache_name_capacity,
           *utf8_to_utf16(name));
  // Widens the key char by char, which gives the right text only for ASCII.
  put_text(record + offsetof(CacheRecord, key), payload::cache_key_capacity,
           std::u16string(key.begin(), key.end()));
}

}  // namespace pack
