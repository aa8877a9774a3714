#include "launcher/cache.h"

#include <initializer_list>

#include "format/spec_language.h"
#include "launcher/remove_tree.h"
#include "launcher/run_values_internal.h"
#include "paths/long_path.h"
#include "paths/spec_expansion.h"
#include "payload/owner_only_descriptor.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

namespace {

using payload::cache_key_length;

constexpr const char16_t* lock_prefix = u"Global\\vorlex-onefile-cache-";
constexpr const char16_t* liveness_prefix = u"Global\\vorlex-onefile-version-";
constexpr const char16_t* staging_infix = u".staging-";
constexpr const char16_t* aside_infix = u".old-";
// The directory below the base that holds every application's versions.
constexpr const char16_t* cache_root_name = u"onefile";
// A start that finds its version held this long by another start's extraction (a huge
// payload on a slow disk, or a holder that hangs) runs without the cache rather than wait on.
constexpr uint32_t lock_wait_ms = 60000;
// The removal of unused versions looks at no more entries than this in one start.
constexpr int max_removal_candidates = 64;

// The prefix and the FNV-1a of the version directory's path, its ASCII letters folded as the
// file system folds them: every start of the user computes the same path the same way, and
// names of different versions differ in their 128-bit keys.
void object_name(const char16_t* prefix, const char16_t* version_directory, char16_t* name) {
  name[0] = 0;
  text::append_text(name, prefix, cache_object_name_capacity);
  text::append_hex64(name, text::fnv1a_hash(version_directory, true), cache_object_name_capacity);
}

// The record's texts must hold their terminators, the key 32 lower-case hex digits.
bool terminated(const char16_t* text, size_t capacity) {
  for (size_t i = 0; i < capacity; ++i) {
    if (text[i] == 0) return i > 0;
  }
  return false;
}

bool is_key_text(const char16_t* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const char16_t unit = text[i];
    if (!((unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f'))) return false;
  }
  return true;
}

// A staging or set-aside name's random part is drawn as a {RANDOM} value is.
bool is_random_text(const char16_t* text) {
  return spec_language::has_value_form(spec_language::token_info(spec_language::Token::random),
                                       text);
}

// The base has no per-run token (the packer refuses one): none is ever asked for.
bool no_run_value(void*, spec_language::Token, char16_t (&)[paths::run_value_capacity]) {
  return false;
}

bool expand_cache_paths(Cache& cache, OwnPath& own) {
  char16_t expanded[cache_path_capacity];
  if (!paths::expand_runtime_spec(expanded, cache.record.base, cache_path_capacity,
                                  {own_path_of, &own}, {no_run_value, nullptr}) ||
      expanded[0] == 0) {
    return false;
  }
  char16_t* base = cache.name_directory;
  const uint32_t length = sys::get_full_path_name(expanded, cache_path_capacity, base);
  if (length == 0 || length >= cache_path_capacity) return false;
  // name and key: at most 64 and 32 units behind a base of at most a few hundred.
  text::append_unit(base, u'\\', cache_path_capacity);
  text::append_text(base, cache_root_name, cache_path_capacity);
  text::append_unit(base, u'\\', cache_path_capacity);
  text::append_text(base, cache.record.name, cache_path_capacity);
  text::copy_bounded(cache.version_directory, cache.name_directory, cache_path_capacity);
  text::append_unit(cache.version_directory, u'\\', cache_path_capacity);
  text::append_text(cache.version_directory, cache.record.key, cache_path_capacity);
  object_name(lock_prefix, cache.version_directory, cache.lock_name);
  object_name(liveness_prefix, cache.version_directory, cache.liveness_name);
  return true;
}

// "<name directory>\<key><infix><11 random characters>".
bool random_sibling(const Cache& cache, const char16_t* infix, char16_t* path) {
  uint8_t bytes[8];
  if (!sys::gen_random(bytes, sizeof bytes)) return false;
  char16_t random[12];
  random_text_from_bytes(bytes, random);
  text::copy_bounded(path, cache.version_directory, cache_path_capacity);
  text::append_text(path, infix, cache_path_capacity);
  text::append_text(path, random, cache_path_capacity);
  return true;
}

bool is_directory(const char16_t* path) {
  const uint32_t attributes = sys::get_file_attributes(path);
  return attributes != sys::invalid_file_attributes &&
         (attributes & sys::file_attribute_directory) != 0;
}

// The base and the directories above it, made as plain directories when missing, as the
// directories above a per-run directory are.
bool make_directory_tree(char16_t* path) {
  if (is_directory(path)) return true;
  if (sys::create_directory(path) || sys::get_last_error() == sys::error_already_exists) {
    return is_directory(path);
  }
  char16_t* backslash = text::find_last_backslash(path);
  if (backslash == nullptr || backslash == path) return false;
  *backslash = 0;
  const bool parent = make_directory_tree(path);
  *backslash = u'\\';
  return parent &&
         (sys::create_directory(path) || sys::get_last_error() == sys::error_already_exists) &&
         is_directory(path);
}

// A directory of the cache's own (onefile, the name directory): made for the user alone when
// missing, and used only when it is a real directory that nobody else may change.
bool make_private_directory(Cache& cache, const char16_t* path) {
  uint8_t descriptor[payload::owner_only_descriptor_capacity];
  const size_t length = payload::build_owner_only_descriptor(
      cache.check.sid, cache.check.sid_length, descriptor, sizeof descriptor);
  if (length == 0) return false;
  if (!sys::create_directory_with_descriptor(path, descriptor, static_cast<uint32_t>(length)) &&
      sys::get_last_error() != sys::error_already_exists) {
    return false;
  }
  return paths::to_long_form(path, cache.check.path) &&
         is_private_directory(cache.check, cache.check.path, true);
}

// <base> must be the user's own real directory; <base>\onefile and the name directory the
// user's alone.
bool prepare_cache_directories(Cache& cache) {
  char16_t* path = cache.staging;  // free until an extraction needs it
  text::copy_bounded(path, cache.name_directory, cache_path_capacity);
  char16_t* name_separator = text::find_last_backslash(path);
  *name_separator = 0;
  char16_t* root_separator = text::find_last_backslash(path);
  *root_separator = 0;
  if (!make_directory_tree(path)) return false;
  if (!paths::to_long_form(path, cache.check.path) ||
      !is_private_directory(cache.check, cache.check.path, false)) {
    return false;
  }
  *root_separator = u'\\';
  if (!make_private_directory(cache, path)) return false;
  *name_separator = u'\\';
  return make_private_directory(cache, path);
}

// Whether any process holds the version's event; anything that cannot be told counts as held.
bool held_by_a_run(const char16_t* liveness_name) {
  sys::Handle event = sys::open_event(sys::synchronize, liveness_name);
  if (event != nullptr) {
    sys::close_handle(event);
    return true;
  }
  return sys::get_last_error() != sys::error_file_not_found;
}

// The extraction's state back to that of a start that has unpacked nothing.
void forget_extraction(CacheStart& start) {
  payload::release_extraction(start.extraction);
  start.extraction.program_dll_path[0] = 0;
}

// Unpacks the payload into a new staging directory and renames it into the version's place,
// setting a damaged copy aside first. False, with the staging copy removed, when the rename
// is refused or the new copy fails its check.
bool unpack_fresh_copy(Cache& cache, CacheStart& start, bool replaces) {
  if (!random_sibling(cache, staging_infix, cache.staging)) return false;
  if (replaces && !random_sibling(cache, aside_infix, cache.aside)) return false;
  payload::payload_open(start.reader, sys::attached_payload());
  const bool extracted = payload::extract_archive(start.reader, start.extraction, cache.staging,
                                                  payload::Entries::all);
  payload::payload_close(start.reader);
  // A damaged payload never becomes a version: the start falls back to a directory of its
  // own, whose extraction then ends with the decoder's message.
  if (!extracted) {
    remove_tree(cache.staging);
    forget_extraction(start);
    return false;
  }
  if (replaces && !sys::move_file(cache.version_directory, cache.aside)) {
    remove_tree(cache.staging);
    forget_extraction(start);
    return false;
  }
  if (!sys::move_file(cache.staging, cache.version_directory)) {
    if (replaces) sys::move_file(cache.aside, cache.version_directory);
    remove_tree(cache.staging);
    forget_extraction(start);
    return false;
  }
  if (!replaces) return true;
  remove_tree(cache.aside);
  // A fresh copy in place of one that failed its check is checked in turn: one that fails
  // again (antivirus that removes a file, a disk that loses it) is left for a later start,
  // and this one runs from a directory of its own. A first copy needs no such check: every
  // file of it was just written whole, and the next start checks it as ever.
  if (!cached_version_is_complete(cache.check, cache.version_directory, cache.index,
                                  (cache.record.flags & payload::cache_flag_verify) != 0)) {
    forget_extraction(start);
    return false;
  }
  return true;
}

// With the version's mutex held: holds the version for this process and makes sure that
// it is complete.
bool use_version(Cache& cache, CacheStart& start) {
  // Before our own handle exists, so that it tells of other runs only.
  const bool others_run_from_it = held_by_a_run(cache.liveness_name);
  sys::Handle liveness = sys::create_event(cache.liveness_name);
  if (liveness == nullptr) return false;
  // The handle is never closed from here on: it holds the version for the process's life.
  const bool verify = (cache.record.flags & payload::cache_flag_verify) != 0;
  if (cached_version_is_complete(cache.check, cache.version_directory, cache.index, verify)) {
    return true;
  }
  // What stands at the version's name as its directory lists it: a link there (a symbolic
  // link or a junction) is never moved, since a rename under Wine moves its target instead.
  sys::FindData found;
  sys::Handle search = sys::find_first_file(cache.version_directory, &found);
  const bool exists = search != sys::invalid_handle;
  if (exists) sys::find_close(search);
  const bool is_link = exists && (found.attributes & sys::file_attribute_reparse_point) != 0;
  if ((exists && (others_run_from_it || is_link)) || !unpack_fresh_copy(cache, start, exists)) {
    sys::close_handle(liveness);
    return false;
  }
  return true;
}

// The entry's key and what it is: the version itself, or a staging or set-aside copy of
// it. False for any name that the cache does not make.
enum class CacheEntry { version, leftover };
bool cache_entry_of(const char16_t* name, char16_t* key, CacheEntry* kind) {
  if (text::wide_length(name) < cache_key_length || !is_key_text(name, cache_key_length)) {
    return false;
  }
  for (size_t i = 0; i < cache_key_length; ++i) key[i] = name[i];
  key[cache_key_length] = 0;
  const char16_t* rest = name + cache_key_length;
  if (*rest == 0) {
    *kind = CacheEntry::version;
    return true;
  }
  for (const char16_t* infix : {staging_infix, aside_infix}) {
    const size_t length = text::wide_length(infix);
    if (text::wide_compare_n(rest, infix, length) == 0 && is_random_text(rest + length)) {
      *kind = CacheEntry::leftover;
      return true;
    }
  }
  return false;
}

// One entry of the name directory, with that key's mutex held: a version that no run holds,
// or a leftover that no extraction works on (its extraction holds the mutex), goes.
void remove_if_unused(Cache& cache, const char16_t* path, const char16_t* key_path,
                      CacheEntry kind) {
  if (kind == CacheEntry::version) {
    char16_t liveness[cache_object_name_capacity];
    object_name(liveness_prefix, key_path, liveness);
    if (held_by_a_run(liveness)) return;
  }
  if (!paths::to_long_form(path, cache.check.path) ||
      !is_private_directory(cache.check, cache.check.path, true)) {
    return;
  }
  if (kind == CacheEntry::leftover) {
    remove_tree(path);
    return;
  }
  // Renamed first, so that a removal that stops half-way leaves no partial tree under a
  // version's name; a later start takes the rest.
  char16_t* aside = cache.aside;
  text::copy_bounded(aside, key_path, cache_path_capacity);
  uint8_t bytes[8];
  if (!sys::gen_random(bytes, sizeof bytes)) return;
  char16_t random[12];
  random_text_from_bytes(bytes, random);
  text::append_text(aside, aside_infix, cache_path_capacity);
  text::append_text(aside, random, cache_path_capacity);
  if (sys::move_file(path, aside)) remove_tree(aside);
}

}  // namespace

void cache_object_names(const char16_t* version_directory, char16_t* lock_name,
                        char16_t* liveness_name) {
  object_name(lock_prefix, version_directory, lock_name);
  object_name(liveness_prefix, version_directory, liveness_name);
}

void read_cache_configuration(Cache& cache) {
  cache.configured = false;
  if (!sys::attached_cache_record(&cache.record)) return;
  const payload::CacheRecord& record = cache.record;
  if (!terminated(record.base, payload::cache_base_capacity) ||
      !terminated(record.name, payload::cache_name_capacity) ||
      text::wide_length(record.key) != cache_key_length ||
      !is_key_text(record.key, cache_key_length)) {
    return;
  }
  const sys::Blob index = sys::image_data(record.index_rva, record.index_length);
  if (!payload::read_cache_index(index.start, index.length, cache.index)) return;
  // Files that the user's unelevated processes may change are never loaded into an elevated
  // process; a token whose elevation cannot be told counts as elevated.
  bool elevated = true;
  if (!sys::get_token_elevation(&elevated) || elevated) return;
  cache.configured = true;
}

bool run_from_cache(Cache& cache, CacheStart start) {
  if (!cache.configured || !expand_cache_paths(cache, start.own_path)) return false;
  // Once for every directory the start makes or checks.
  if (!sys::get_current_user_sid(cache.check.sid, sizeof cache.check.sid,
                                 &cache.check.sid_length)) {
    cache.check.sid_length = 0;
    return false;
  }
  if (!prepare_cache_directories(cache)) return false;
  cache.lock = sys::create_mutex(cache.lock_name);
  if (cache.lock == nullptr) return false;
  // An abandoned mutex is owned all the same: its holder was killed, maybe in the middle of
  // an extraction, whose staging directory the removal of leftovers takes later.
  const uint32_t waited = sys::wait_for_single_object(cache.lock, lock_wait_ms);
  bool used = false;
  if (waited == sys::wait_object_0 || waited == sys::wait_abandoned) {
    used = use_version(cache, start);
    sys::release_mutex(cache.lock);
  }
  sys::close_handle(cache.lock);
  cache.lock = nullptr;
  if (!used) return false;
  text::copy_bounded(start.unpack_directory.path, cache.version_directory,
                     unpack_directory_capacity);
  cache.in_use = true;
  return true;
}

bool join_cached_version(Cache& cache, OwnPath& own, UnpackDirectory& unpack_directory) {
  if (!cache.configured || !expand_cache_paths(cache, own)) return false;
  if (!is_directory(cache.version_directory)) return false;
  // Held until the process ends, as the parent holds it: a re-entered instance that outlives
  // its parent keeps the version too.
  sys::create_event(cache.liveness_name);
  text::copy_bounded(unpack_directory.path, cache.version_directory, unpack_directory_capacity);
  cache.in_use = true;
  return true;
}

void remove_unused_cache_versions(Cache& cache) {
  if (!cache.in_use) return;
  char16_t pattern[cache_path_capacity];
  text::copy_bounded(pattern, cache.name_directory, cache_path_capacity);
  text::append_text(pattern, u"\\*", cache_path_capacity);
  sys::FindData found;
  sys::Handle search = sys::find_first_file(pattern, &found);
  if (search == sys::invalid_handle) return;
  const char16_t* own_key = cache.record.key;
  int candidates = 0;
  char16_t key[cache_key_length + 1];
  char16_t path[cache_path_capacity];
  char16_t key_path[cache_path_capacity];
  char16_t lock_name[cache_object_name_capacity];
  do {
    CacheEntry kind;
    if ((found.attributes & sys::file_attribute_directory) == 0 ||
        (found.attributes & sys::file_attribute_reparse_point) != 0 ||
        !cache_entry_of(found.name, key, &kind)) {
      continue;
    }
    if (kind == CacheEntry::version && text::wide_equal(key, own_key)) continue;
    if (++candidates > max_removal_candidates) break;
    text::copy_bounded(path, cache.name_directory, cache_path_capacity);
    text::append_unit(path, u'\\', cache_path_capacity);
    text::copy_bounded(key_path, path, cache_path_capacity);
    text::append_text(path, found.name, cache_path_capacity);
    text::append_text(key_path, key, cache_path_capacity);
    // Only with the key's mutex, which a start of that version holds while it checks,
    // unpacks or replaces it; one that is taken now is left for a later start.
    object_name(lock_prefix, key_path, lock_name);
    sys::Handle lock = sys::create_mutex(lock_name);
    if (lock == nullptr) continue;
    const uint32_t waited = sys::wait_for_single_object(lock, 0);
    if (waited == sys::wait_object_0 || waited == sys::wait_abandoned) {
      remove_if_unused(cache, path, key_path, kind);
      sys::release_mutex(lock);
    }
    sys::close_handle(lock);
  } while (sys::find_next_file(search, &found));
  sys::find_close(search);
}

}  // namespace launcher
