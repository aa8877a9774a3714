// expand_runtime_spec with arbitrary specs, capacities and values of the system and the
// environment. Checked: the output is terminated within its capacity (the buffer is exactly
// that large, so AddressSanitizer sees any write past it); the expansion ends only by its
// result or by the runtime's abort, and by the abort only where a token was expanded; a spec
// without tokens comes out as itself; and a spec that expanded expands to the same text
// again in the same process and in a child that inherits the environment (the property that
// makes parent and child agree on the unpack directory).
//
// Input: 2 bytes capacity, 1 byte of switches, 8 bytes file time, 8 bytes of the system's
// random generator, 4 bytes process id, then 0-terminated UTF-16 fields: spec, temp path, the four
// protocol values, argv[0], the profile and local application-data folders.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_process.h"
#include "launcher/own_path.h"
#include "launcher/process_state.h"
#include "launcher/run_values.h"
#include "paths/spec_expansion.h"
#include "tests/fake/fake_system.h"

namespace {

struct Setting {
  size_t capacity;
  uint8_t switches;
  int64_t file_time;
  std::vector<uint8_t> random_bytes;
  uint32_t process_id;
  std::u16string spec, temp, parent, random, time_us, start, program, home, cache;
};

Setting read_setting(fuzz::InputReader& in) {
  Setting s;
  s.capacity = 1 + in.unit() % launcher::unpack_directory_capacity;
  s.switches = in.byte();
  uint64_t file_time = 0;
  for (int i = 0; i < 8; ++i) file_time |= static_cast<uint64_t>(in.byte()) << (8 * i);
  for (int i = 0; i < 8; ++i) s.random_bytes.push_back(in.byte());
  // The system's time is never before 1601: the count is not negative.
  s.file_time = static_cast<int64_t>(file_time & INT64_MAX);
  s.process_id = in.unit() | static_cast<uint32_t>(in.unit()) << 16;
  for (std::u16string* field : {&s.spec, &s.temp, &s.parent, &s.random, &s.time_us, &s.start,
                                &s.program, &s.home, &s.cache}) {
    *field = in.text();
  }
  return s;
}

void apply(const Setting& s, fake::World& w) {
  w.temp_path = s.temp;
  w.file_time = s.file_time;
  w.random_bytes = s.random_bytes;
  // Switch 0x80: the system's generator fails; {RANDOM} then fails the expansion.
  if (s.switches & 0x80) w.fail("RtlGenRandom", 1, 0, true);
  w.process_id = s.process_id;
  const std::pair<const char16_t*, const std::u16string*> variables[] = {
      {u"VORLEX_ONEFILE_PARENT", &s.parent},
      {u"VORLEX_ONEFILE_RANDOM", &s.random},
      {u"VORLEX_ONEFILE_TIME_US", &s.time_us},
      {u"VORLEX_ONEFILE_START", &s.start}};
  for (int i = 0; i < 4; ++i) {
    if (s.switches & (1 << i)) w.environment[variables[i].first] = *variables[i].second;
  }
  w.shell_folders.clear();
  if (!(s.switches & 0x10)) w.shell_folders[sys::csidl_profile] = s.home;
  if (!(s.switches & 0x20)) w.shell_folders[sys::csidl_local_appdata] = s.cache;
  w.argv.clear();
  if (!(s.switches & 0x40)) w.argv.push_back(s.program);
}

struct Expansion {
  enum class Ending { returned, aborted, exited } ending = Ending::returned;
  bool result = false;
  std::u16string text;
};

Expansion expand(const Setting& s) {
  // Exactly the capacity, so that a unit written past it is a heap overflow.
  std::vector<char16_t> output(s.capacity, u'\xFFFF');
  Expansion e;
  try {
    e.result = paths::expand_runtime_spec(
        output.data(), s.spec.c_str(), s.capacity,
        {launcher::own_path_of, &launcher::process_state().own_path},
        {launcher::run_value_of, &launcher::process_state().fresh_run_values});
  } catch (const fake::Ended& ended) {
    e.ending = ended.kind == fake::Ended::Kind::abort ? Expansion::Ending::aborted
                                                      : Expansion::Ending::exited;
    return e;
  }
  size_t end = 0;
  while (end < s.capacity && output[end] != 0) ++end;
  if (end == s.capacity) {
    fuzz::finding("the output is not terminated within its capacity", fuzz::printable(s.spec));
  }
  e.text.assign(output.data(), end);
  return e;
}

bool has_token(const std::u16string& spec) {
  size_t open = spec.find(u'{');
  return open != std::u16string::npos && spec.find(u'}', open) != std::u16string::npos;
}

std::string describe(const Setting& s, const Expansion& e) {
  return "spec '" + fuzz::printable(s.spec) + "' capacity " + std::to_string(s.capacity) +
         " temp '" + fuzz::printable(s.temp) + "'\nresult " + std::to_string(e.result) +
         " ending " + std::to_string(static_cast<int>(e.ending)) + " text '" +
         fuzz::printable(e.text) + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  Setting s = read_setting(in);
  fuzz::ProcessLifetime lifetime;
  apply(s, fake::world());
  Expansion first = expand(s);

  if (first.ending == Expansion::Ending::exited) {
    fuzz::finding("the expansion ended the process through exit", describe(s, first));
  }
  if (first.ending == Expansion::Ending::aborted) {
    if (!has_token(s.spec)) fuzz::finding("literal text ended in an abort", describe(s, first));
    return 0;
  }
  if (s.spec.find(u'{') == std::u16string::npos) {
    bool fits = s.spec.size() <= s.capacity - 1;
    std::u16string expected = fits ? s.spec : s.spec.substr(0, s.capacity - 1);
    if (first.result != fits || first.text != expected) {
      fuzz::finding("literal text did not come out as itself", describe(s, first));
    }
  }
  if (!first.result) return 0;

  Expansion again = expand(s);
  if (again.ending != first.ending || !again.result || again.text != first.text) {
    fuzz::finding("a second expansion in the same process differs", describe(s, again));
  }

  // The child: another process id, random bytes and time, and the parent's environment as
  // it is now.
  // {PID} agrees only through VORLEX_ONEFILE_PARENT, which the parent role always sets.
  std::map<std::u16string, std::u16string> inherited = fake::world().environment;
  auto parent = inherited.find(u"VORLEX_ONEFILE_PARENT");
  if (parent == inherited.end() || parent->second.empty()) return 0;
  fuzz::fresh_process();
  apply(s, fake::world());
  fake::world().environment = inherited;
  fake::world().process_id = s.process_id + 1;
  for (uint8_t& byte : fake::world().random_bytes) byte ^= 0x55;
  fake::world().file_time = s.file_time ^ 0x123456789;
  Expansion child = expand(s);
  if (child.ending != first.ending || child.result != first.result || child.text != first.text) {
    fuzz::finding("the child expands the spec to another text", describe(s, child));
  }
  return 0;
}
