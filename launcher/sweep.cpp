#include "launcher/sweep.h"

#include "format/spec_language.h"
#include "format/spec_slot.h"
#include "launcher/remove_tree.h"
#include "launcher/run_mark.h"
#include "launcher/run_token.h"
#include "launcher/unpack_directory.h"
#include "paths/spec_expansion.h"
#include "payload/owner_only_descriptor.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

namespace {

// A few hundred marks and a few seconds per start: a directory full of dead runs costs a
// bounded look, and what is left is reclaimed by later starts.
constexpr int max_candidates = 256;
constexpr int64_t time_budget = 5 * 10'000'000LL;   // 100 ns units
constexpr int64_t minimum_age = 60 * 10'000'000LL;  // younger directories may be starting
constexpr uint32_t finishing_wait_ms = 1000;

constexpr size_t path_capacity = unpack_directory_capacity + sys::max_path + 2;
using spec_language::Piece;

// Whether `name` is one that the rest of the pattern produces, read by the expansion's own
// tokenizer, so that the sweep recognises exactly the names the expansion makes: literal text
// exactly, an abandoned token as nothing, a per-run token as a run of its values' class and
// length (every split of adjacent numbers is tried). Any other token makes no match: the
// packer lets none into the last component.
bool matches(spec_language::Tokenizer pattern, const char16_t* name) {
  Piece piece;
  if (!pattern.next(piece)) return *name == 0;
  switch (piece.kind) {
    case Piece::Kind::literal:
    case Piece::Kind::stray_close:
      for (size_t i = 0; i < piece.length; ++i) {
        if (name[i] != piece.text[i]) return false;
      }
      return matches(pattern, name + piece.length);
    case Piece::Kind::unclosed:
      return matches(pattern, name);
    case Piece::Kind::token:
      break;
  }
  const spec_language::TokenInfo* info = spec_language::find_token(piece.text, piece.length);
  if (info == nullptr || info->kind != spec_language::TokenKind::per_run) return false;
  size_t length = 0;
  while (length < info->longest && name[length] != 0 &&
         spec_language::is_of_class(info->value_class, name[length])) {
    ++length;
  }
  for (; length >= info->shortest; --length) {
    if (matches(pattern, name + length)) return true;
    if (length == 0) break;
  }
  return false;
}

// A plain file named `<name><mark suffix>` whose name part the spec's last component
// produces: the mark of a run directory `name` (the sweep checks the rest). Fills `name`.
bool is_mark_of_our_form(const sys::FindData& found, const char16_t* pattern,
                         const char16_t* own_name, char16_t* name) {
  if ((found.attributes & (sys::file_attribute_directory | sys::file_attribute_reparse_point)) !=
      0) {
    return false;
  }
  size_t length = text::wide_length(found.name);
  if (length <= run_mark_suffix_length ||
      !text::wide_equal(found.name + length - run_mark_suffix_length, run_mark_suffix)) {
    return false;
  }
  // The search matches short names too, and without regard to case: the name is checked
  // exactly here.
  text::copy_bounded(name, found.name, sys::max_path);
  name[length - run_mark_suffix_length] = 0;
  return matches(spec_language::Tokenizer(pattern), name) && !text::wide_equal(name, own_name);
}

// A mark touched within the last minute may belong to a run that is starting. The later of
// its creation and last-write times counts, and a time in the future makes it young.
bool has_had_a_minute(const sys::FindData& found, int64_t now) {
  int64_t touched =
      found.creation_time > found.last_write_time ? found.creation_time : found.last_write_time;
  return now - touched >= minimum_age;
}

// The owner and DACL of a plain directory (no link or junction), as the system reports them
// through a handle of its own; 0 when it is not one or they cannot be read.
uint32_t directory_descriptor(const char16_t* path, uint8_t* security) {
  sys::Handle directory = sys::create_file(
      path, sys::read_control | sys::file_read_attributes,
      sys::file_share_read | sys::file_share_write | sys::file_share_delete, sys::open_existing,
      sys::file_flag_backup_semantics | sys::file_flag_open_reparse_point);
  if (directory == sys::invalid_handle) return 0;
  uint32_t length = 0;
  uint32_t attributes = sys::get_file_attributes_by_handle(directory);
  if (attributes != sys::invalid_file_attributes &&
      (attributes & sys::file_attribute_directory) != 0 &&
      (attributes & sys::file_attribute_reparse_point) == 0) {
    length = sys::get_file_security(directory, security, payload::reported_descriptor_capacity);
    if (length > payload::reported_descriptor_capacity) length = 0;
  }
  sys::close_handle(directory);
  return length;
}

// What the sweep compares every marked directory with: who we are, and the owner and DACL
// that our own unpack directory carries as the system keeps them. On Windows that is the
// protected owner-only descriptor the launcher gives every run directory, so a directory with
// anything else (inherited entries, another owner) is not one of ours; under Wine, which keeps
// no DACL and makes one up from the Unix mode, it is what a directory of ours shows there.
struct Reference {
  uint8_t sid[payload::sid_capacity];
  uint32_t sid_length;
  uint8_t security[payload::reported_descriptor_capacity];
  uint32_t security_length;
};

bool read_reference(Reference& reference, const char16_t* own_directory) {
  if (!sys::get_current_user_sid(reference.sid, sizeof reference.sid, &reference.sid_length)) {
    return false;
  }
  reference.security_length = directory_descriptor(own_directory, reference.security);
  return reference.security_length != 0 &&
         payload::keeps_others_out(reference.security, reference.security_length, reference.sid,
                                   reference.sid_length);
}

enum class Marked { ours, gone, other };

// The directory beside a mark of ours: one of ours, absent (the run ended between writing its
// mark and making its directory, or the directory went and the mark stayed), or anything
// else, which is left alone. Its age is the mark's: the directory's own times move with
// everything done inside it, an earlier sweep's attempt included.
Marked marked_directory(const char16_t* path, const Reference& reference) {
  sys::FindData found;
  sys::Handle search = sys::find_first_file(path, &found);
  if (search == sys::invalid_handle) {
    return sys::get_last_error() == sys::error_file_not_found ? Marked::gone : Marked::other;
  }
  sys::find_close(search);
  if ((found.attributes & sys::file_attribute_directory) == 0 ||
      (found.attributes & sys::file_attribute_reparse_point) != 0) {
    return Marked::other;
  }
  uint8_t security[payload::reported_descriptor_capacity];
  uint32_t length = directory_descriptor(path, security);
  if (length == 0 || !payload::same_owner_and_dacl(security, length, reference.security,
                                                   reference.security_length)) {
    return Marked::other;
  }
  return Marked::ours;
}

uint32_t SYS_WINAPI sweep_thread_main(void* argument) {
  const Sweep& sweep = *static_cast<const Sweep*>(argument);
  sweep_run_directories(sweep.own_directory, sweep.stop_requested);
  return 0;
}

}  // namespace

bool run_directory_name_matches(const char16_t* pattern, const char16_t* name) {
  return matches(spec_language::Tokenizer(pattern), name);
}

void sweep_run_directories(const char16_t* own_directory, const std::atomic<bool>& stop) {
  char16_t spec_text[payload::spec_slot_capacity];
  const char16_t* spec = paths::configured_unpack_spec(spec_text);
  const char16_t* pattern = text::last_component(spec);

  // The directory that holds our own unpack directory, and our own directory's name.
  char16_t path[path_capacity];
  text::copy_bounded(path, own_directory, path_capacity);
  char16_t* backslash = text::find_last_backslash(path);
  if (backslash == nullptr) return;
  char16_t own_name[sys::max_path];
  if (text::wide_length(backslash + 1) >= sys::max_path) return;
  text::copy_bounded(own_name, backslash + 1, sys::max_path);
  const size_t parent_length = static_cast<size_t>(backslash - path) + 1;  // the backslash kept

  Reference reference;
  if (!read_reference(reference, own_directory)) return;

  // Only marks are listed, and of those only the ones that begin with the literal text
  // before the first token, so that a directory full of other files costs no more than one
  // with our marks alone.
  path[parent_length] = 0;
  for (const char16_t* p = pattern; *p != 0 && *p != u'{'; ++p) {
    text::append_unit(path, *p, path_capacity);
  }
  text::append_unit(path, u'*', path_capacity);
  text::append_text(path, run_mark_suffix, path_capacity);

  const int64_t started = sys::get_system_time_as_file_time();
  sys::FindData found;
  sys::Handle search = sys::find_first_file(path, &found);
  if (search == sys::invalid_handle) return;
  int candidates = 0;
  char16_t name[sys::max_path];
  char16_t mark[path_capacity];
  do {
    if (stop.load()) break;
    const int64_t now = sys::get_system_time_as_file_time();
    if (now - started > time_budget) break;
    if (!is_mark_of_our_form(found, pattern, own_name, name)) continue;
    if (++candidates > max_candidates) break;
    if (!has_had_a_minute(found, now)) continue;
    if (run_liveness(name) != RunLiveness::ended) continue;
    path[parent_length] = 0;
    text::append_text(path, name, path_capacity);
    text::copy_bounded(mark, path, path_capacity);
    text::append_text(mark, run_mark_suffix, path_capacity);
    if (!is_our_run_mark(mark, name, reference.sid, reference.sid_length)) continue;
    switch (marked_directory(path, reference)) {
      case Marked::ours:
        if (remove_tree(path)) sys::delete_file(mark);
        break;
      case Marked::gone:
        sys::delete_file(mark);
        break;
      case Marked::other:
        break;
    }
  } while (sys::find_next_file(search, &found));
  sys::find_close(search);
}

void start_sweep(Sweep& sweep, const char16_t* own_directory) {
  sweep.own_directory = own_directory;
  sweep.thread = sys::create_thread(sweep_thread_main, &sweep);
}

void finish_sweep(Sweep& sweep) {
  if (sweep.thread == nullptr) return;
  sweep.stop_requested.store(true);
  sys::wait_for_single_object(sweep.thread, finishing_wait_ms);
  sys::close_handle(sweep.thread);
  sweep.thread = nullptr;
}

}  // namespace launcher
