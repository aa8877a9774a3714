#include "launcher/sweep.h"

#include "launcher/process_state.h"
#include "launcher/remove_tree.h"
#include "launcher/run_token.h"
#include "launcher/unpack_directory.h"
#include "paths/spec_expansion.h"
#include "platform/system.h"
#include "text/wide_text.h"

namespace launcher {

namespace {

// A few hundred entries and a few seconds per start: a directory full of strangers costs a
// bounded look, and what is left is reclaimed by later starts.
constexpr int max_entries_examined = 256;
constexpr int64_t time_budget = 5 * 10'000'000LL;     // 100 ns units
constexpr int64_t minimum_age = 60 * 10'000'000LL;    // younger directories may be starting
constexpr uint32_t finishing_wait_ms = 1000;

constexpr size_t path_capacity = unpack_directory_capacity + sys::max_path + 2;

using text::is_ascii_digit;

using paths::is_base64url;

enum class Token { pid, random, time_us, time, other };

// The token whose name starts at `name` and ends before `end` (the closing brace).
Token token_at(const char16_t* name, const char16_t* end) {
  struct Known {
    const char16_t* name;
    Token token;
  };
  constexpr Known known[] = {{u"PID", Token::pid},
                             {u"RANDOM", Token::random},
                             {u"TIME_US", Token::time_us},
                             {u"TIME", Token::time}};
  for (const Known& k : known) {
    const char16_t* a = name;
    const char16_t* b = k.name;
    while (a < end && *b != 0) {
      char16_t unit = *a >= u'a' && *a <= u'z' ? static_cast<char16_t>(*a - 32) : *a;
      if (unit != *b) break;
      ++a;
      ++b;
    }
    if (a == end && *b == 0) return k.token;
  }
  return Token::other;
}

// The forms each token takes: a run of characters of one class, of these lengths.
struct Form {
  bool (*unit_fits)(char16_t);
  int shortest;
  int longest;
};

bool matches(const char16_t* pattern, const char16_t* name) {
  if (*pattern == 0) return *name == 0;
  if (*pattern != u'{') return *pattern == *name && matches(pattern + 1, name + 1);
  const char16_t* close = pattern + 1;
  while (*close != 0 && *close != u'}') ++close;
  if (*close == 0) return false;
  Form form{};
  switch (token_at(pattern + 1, close)) {
    case Token::pid:
      form = {is_ascii_digit, 1, 10};
      break;
    case Token::random:
      form = {is_base64url, 11, 11};
      break;
    case Token::time_us:
      form = {is_ascii_digit, 6, 6};
      break;
    case Token::time:
      form = {is_ascii_digit, 1, 19};
      break;
    case Token::other:
      return false;  // the packer lets no other token into the last component
  }
  int length = 0;
  while (length < form.longest && name[length] != 0 && form.unit_fits(name[length])) ++length;
  for (; length >= form.shortest; --length) {
    if (matches(close + 1, name + length)) return true;
  }
  return false;
}

bool is_dot_or_dot_dot(const char16_t* name) {
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// A plain directory of our form that has had a minute to get its run going. The later of its
// creation and last-write times counts, and a time in the future makes it young.
bool is_candidate(const sys::FindData& found, const char16_t* pattern, const char16_t* own_name,
                  int64_t now) {
  if (is_dot_or_dot_dot(found.name) || text::wide_equal(found.name, own_name)) return false;
  if ((found.attributes & sys::file_attribute_directory) == 0 ||
      (found.attributes & sys::file_attribute_reparse_point) != 0) {
    return false;
  }
  if (!matches(pattern, found.name)) return false;
  int64_t touched = found.creation_time > found.last_write_time ? found.creation_time
                                                                 : found.last_write_time;
  return now - touched >= minimum_age;
}

uint32_t SYS_WINAPI sweep_thread_main(void*) {
  sweep_run_directories();
  return 0;
}

}  // namespace

bool run_directory_name_matches(const char16_t* pattern, const char16_t* name) {
  return matches(pattern, name);
}

void sweep_run_directories() {
  const char16_t* spec = paths::configured_unpack_spec();
  const char16_t* pattern = spec;
  for (const char16_t* p = spec; *p != 0; ++p) {
    if (*p == u'\\') pattern = p + 1;
  }

  // The directory that holds our own unpack directory, and our own directory's name.
  char16_t path[path_capacity];
  text::copy_bounded(path, unpack_directory(), path_capacity);
  char16_t* backslash = text::find_last_backslash(path);
  if (backslash == nullptr) return;
  char16_t own_name[sys::max_path];
  if (text::wide_length(backslash + 1) >= sys::max_path) return;
  text::copy_bounded(own_name, backslash + 1, sys::max_path);
  backslash[1] = u'*';
  backslash[2] = 0;
  size_t parent_length = static_cast<size_t>(backslash - path) + 1;  // the backslash kept

  int64_t started = sys::get_system_time_as_file_time();
  sys::FindData found;
  sys::Handle search = sys::find_first_file(path, &found);
  if (search == sys::invalid_handle) return;
  int examined = 0;
  do {
    if (process_state().sweep_stop_requested.load() || ++examined > max_entries_examined) break;
    int64_t now = sys::get_system_time_as_file_time();
    if (now - started > time_budget) break;
    if (!is_candidate(found, pattern, own_name, now)) continue;
    if (run_liveness(found.name) != RunLiveness::ended) continue;
    path[parent_length] = 0;
    text::append_text(path, found.name, path_capacity);
    remove_tree(path);
  } while (sys::find_next_file(search, &found));
  sys::find_close(search);
}

void start_sweep() {
  process_state().sweep_thread = sys::create_thread(sweep_thread_main, nullptr);
}

void finish_sweep() {
  ProcessState& state = process_state();
  if (state.sweep_thread == nullptr) return;
  state.sweep_stop_requested.store(true);
  sys::wait_for_single_object(state.sweep_thread, finishing_wait_ms);
  sys::close_handle(state.sweep_thread);
  state.sweep_thread = nullptr;
}

}  // namespace launcher
