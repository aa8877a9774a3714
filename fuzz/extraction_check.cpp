#include "fuzz/extraction_check.h"

#include <zstd.h>

#include <map>
#include <set>
#include <vector>

#include "diagnostics/fatal.h"
#include "format/payload.h"
#include "fuzz/fuzz_process.h"
#include "launcher/process_state.h"
#include "launcher/unpack_directory.h"
#include "paths/spec_expansion.h"
#include "payload/reader.h"
#include "tests/fake/fake_system.h"
#include "text/wide_text.h"

namespace fuzz {

namespace {

// Beyond this much archive stream the independent reading stops and the comparison of
// contents is skipped: a few bytes of RLE blocks decode to gigabytes.
constexpr size_t reading_limit = 64 << 20;

// --- the blob as libzstd reads it, apart from the launcher -------------------------------

struct Reading {
  bool magic_ok = false;
  std::string stream;           // the archive stream as far as it decoded
  size_t clean_length = 0;      // stream bytes up to the end of the last frame decoded whole
  size_t left_after_frame = 0;  // blob bytes after the end of that frame
  bool error = false;           // decoding stopped at an error (or made no progress)
  bool too_large = false;
};

Reading read_independently(const uint8_t* blob, size_t size) {
  Reading reading;
  reading.magic_ok = size >= 3 && blob[0] == 'J' && blob[1] == 'U' && blob[2] == 'Q';
  if (!reading.magic_ok) return reading;
  ZSTD_DCtx* decoder = ZSTD_createDCtx();
  ZSTD_inBuffer input = {blob + 3, size - 3, 0};
  // Kept between runs: faulting in a fresh megabyte costs more than a whole run.
  static std::vector<char> buffer(1 << 20);
  int stalled = 0;
  for (;;) {
    ZSTD_outBuffer output = {buffer.data(), buffer.size(), 0};
    size_t before = input.pos;
    size_t hint = ZSTD_decompressStream(decoder, &output, &input);
    if (ZSTD_isError(hint)) {
      reading.error = true;
      break;
    }
    reading.stream.append(buffer.data(), output.pos);
    if (reading.stream.size() > reading_limit) {
      reading.too_large = true;
      break;
    }
    if (hint == 0) {  // a frame ended here
      reading.clean_length = reading.stream.size();
      reading.left_after_frame = input.size - input.pos;
    }
    bool progress = output.pos > 0 || input.pos > before;
    if (input.pos == input.size && output.pos < output.size) break;  // nothing more to come
    stalled = progress ? 0 : stalled + 1;
    if (stalled > 16) {
      reading.error = true;
      break;
    }
  }
  ZSTD_freeDCtx(decoder);
  return reading;
}

// --- the archive stream walked as the launcher must walk it ------------------------------

struct Entry {
  std::u16string name;
  uint64_t size = 0;
  size_t content = 0;  // offset of the content in the stream
};

enum class WalkEnd { complete, no_entries, name_too_long, name_outside, path_too_long, cut_short };

struct Walk {
  WalkEnd end = WalkEnd::cut_short;
  std::vector<Entry> entries;  // every entry whose name was read
  size_t needed = 0;           // stream bytes read to get to the end
};

bool follows_the_format(const std::u16string& name) {
  // Relative, below the unpack directory, backslash-separated: what the packer writes.
  std::u16string component;
  for (size_t i = 0; i <= name.size(); ++i) {
    char16_t unit = i < name.size() ? name[i] : u'\\';
    if (unit == u'/' || unit == u':') return false;
    if (unit != u'\\') {
      component += unit;
      continue;
    }
    if (component.empty()) return false;
    bool dots_and_blanks = true;
    for (char16_t c : component) dots_and_blanks &= c == u'.' || c == u' ';
    if (dots_and_blanks) return false;
    component.clear();
  }
  return true;
}

Walk walk_stream(const std::string& stream, size_t directory_length, payload::Entries entries) {
  Walk walk;
  size_t position = 0;
  auto take_unit = [&](char16_t* unit) {
    if (position + 2 > stream.size()) return false;
    *unit = static_cast<char16_t>(static_cast<uint8_t>(stream[position]) |
                                  static_cast<uint8_t>(stream[position + 1]) << 8);
    position += 2;
    return true;
  };
  auto stop = [&](WalkEnd end, size_t needed) {
    walk.end = end;
    walk.needed = needed;
    return walk;
  };
  for (;;) {
    char16_t unit;
    if (!take_unit(&unit)) return stop(WalkEnd::cut_short, position + 2);
    if (unit == 0) {
      return stop(walk.entries.empty() ? WalkEnd::no_entries : WalkEnd::complete, position);
    }
    Entry entry;
    entry.name += unit;
    for (;;) {
      if (entry.name.size() == payload::entry_name_capacity) {
        return stop(WalkEnd::name_too_long, position);
      }
      if (!take_unit(&unit)) return stop(WalkEnd::cut_short, position + 2);
      if (unit == 0) break;
      entry.name += unit;
    }
    // The launcher refuses a name that could leave the unpack directory.
    if (!follows_the_format(entry.name)) return stop(WalkEnd::name_outside, position);
    bool first = walk.entries.empty();
    walk.entries.push_back(entry);
    if (directory_length + 1 + entry.name.size() + 1 > payload::entry_path_capacity) {
      return stop(WalkEnd::path_too_long, position);
    }
    if (first && entries == payload::Entries::first_name_only)
      return stop(WalkEnd::complete, position);
    if (position + 8 > stream.size()) return stop(WalkEnd::cut_short, position + 8);
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(stream[position + i]);
    position += 8;
    walk.entries.back().size = size;
    walk.entries.back().content = position;
    if (size > stream.size() - position) return stop(WalkEnd::cut_short, stream.size() + 1);
    position += size;
  }
}

// --- the launcher's run ------------------------------------------------------------------

enum class Ending { returned, exited, aborted };

struct Run {
  Ending ending = Ending::returned;
  int code = 0;
};

Run run_launcher(const uint8_t* blob, size_t size, const ExtractionSetting& setting) {
  fake::world().blob.assign(blob, blob + size);
  text::copy_bounded(launcher::process_state().unpack_directory.path,
                     setting.unpack_directory.c_str(), launcher::unpack_directory_capacity);
  try {
    launcher::ProcessState& state = launcher::process_state();
    payload::payload_open(state.reader, sys::attached_payload());
    // A damaged payload ends with the decoder's message, as the main flow ends it.
    if (!payload::extract_archive(state.reader, state.extraction, state.unpack_directory.path,
                                  setting.entries)) {
      diagnostics::fatal_message(diagnostics::msg_decode_failed);
    }
    if (setting.entries == payload::Entries::all) payload::payload_close(state.reader);
  } catch (const fake::Ended& ended) {
    return {ended.kind == fake::Ended::Kind::exit ? Ending::exited : Ending::aborted, ended.code};
  }
  return {};
}

std::string describe(const Run& run, const Reading& reading, const Walk& walk) {
  const fake::World& w = fake::world();
  std::string text = "ending: ";
  text += run.ending == Ending::returned ? "returned"
          : run.ending == Ending::exited ? "exit " + std::to_string(run.code)
                                         : "abort";
  text += "\nstdout: " + w.out + "\nstderr: " + w.err;
  text += "\nreference: " + std::to_string(reading.stream.size()) + " stream bytes, " +
          std::to_string(reading.clean_length) + " clean, error " + std::to_string(reading.error) +
          ", walk end " + std::to_string(static_cast<int>(walk.end)) + " needing " +
          std::to_string(walk.needed) + " bytes, " + std::to_string(walk.entries.size()) + " names";
  for (const Entry& entry : walk.entries) text += "\n  name " + printable(entry.name);
  return text;
}

}  // namespace

ExtractionSetting extraction_setting(uint8_t byte) {
  ExtractionSetting setting;
  setting.unpack_directory = u"C:\\T\\onefile_4242_123456_AbCdEfGhIjK";
  // 3500 units: the entry path's 4096 then hold names of up to 594 units.
  if (byte & 1) setting.unpack_directory = u"C:\\T\\" + std::u16string(3495, u'd');
  setting.entries = byte & 2 ? payload::Entries::first_name_only : payload::Entries::all;
  return setting;
}

void check_extraction(const uint8_t* blob, size_t size, const ExtractionSetting& setting) {
  ProcessLifetime lifetime;
  const std::u16string& root = setting.unpack_directory;
  const std::set<std::u16string> directories_before = fake::world().directories;
  Run run = run_launcher(blob, size, setting);
  Reading reading = read_independently(blob, size);
  Walk walk = walk_stream(reading.stream, root.size(), setting.entries);
  const fake::World& w = fake::world();
  auto fail = [&](const std::string& what) { finding(what, describe(run, reading, walk)); };

  // Every file is the path of an entry that was read and stays below the unpack directory; every
  // new directory is a directory part of such a path.
  std::map<std::u16string, const Entry*> entry_paths;
  for (const Entry& entry : walk.entries) entry_paths[root + u"\\" + entry.name] = &entry;
  for (const auto& [path, content] : w.files) {
    auto it = entry_paths.find(path);
    if (it == entry_paths.end()) {
      if (!reading.too_large) fail("a file that is no entry's path: " + printable(path));
      continue;
    }
    if (!resolves_within(path, root)) {
      fail("a file outside the unpack directory: " + printable(path));
    }
  }
  std::set<std::u16string> directory_parts;
  for (const auto& [path, entry] : entry_paths) {
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == u'\\') directory_parts.insert(path.substr(0, i));
    }
  }
  for (const std::u16string& directory : w.directories) {
    if (directories_before.count(directory)) continue;
    if (!directory_parts.count(directory) && !reading.too_large) {
      fail("a directory that is no entry's directory: " + printable(directory));
    }
  }
  if (setting.entries == payload::Entries::first_name_only &&
      (w.count("CreateDirectoryW") > 0 || w.count("CreateFileW") > 0)) {
    fail("reading the first name only touched the disk");
  }

  // How the run ended, against what the blob holds.
  bool quiet = w.out.empty() && w.err.empty();
  bool exited_2 = run.ending == Ending::exited && run.code == 2;
  auto on_stdout = [&](const char* message) {
    return exited_2 && w.out == std::string(message) + "\n" && w.err.empty();
  };
  bool header_message = on_stdout(diagnostics::msg_no_attached_data);
  bool decode_message = on_stdout(diagnostics::msg_decode_failed);
  bool no_program_dll =
      exited_2 && w.out.empty() && w.err == std::string(diagnostics::msg_no_program_dll) + "\n";
  // The open failure's line, then its reason: the system's words for the failed call.
  bool open_failure = false;
  for (const auto& [path, entry] : entry_paths) {
    const std::string line = "Error, failed to open '" + fake::utf8(path) + "' for writing.\n";
    const std::string reason = w.err.size() > line.size() ? w.err.substr(line.size()) : "";
    open_failure |= exited_2 && w.out.empty() && w.err.rfind(line, 0) == 0 &&
                    reason.rfind("[Error ", 0) == 0 && reason.find('\n') == reason.size() - 1;
  }
  bool aborted = run.ending == Ending::aborted && quiet;
  bool returned = run.ending == Ending::returned && quiet;
  bool parent = setting.entries == payload::Entries::all;

  if (!reading.magic_ok) {
    if (!header_message) fail("a blob without the magic did not end with the header message");
    return;
  }
  // Judged: every byte the launcher needs lies in frames that decode without error, so its
  // ending follows from the walk. Cut: the blob decodes without error but ends too soon.
  bool judged =
      !reading.too_large && walk.end != WalkEnd::cut_short && walk.needed <= reading.clean_length;
  bool cut = !reading.too_large && !reading.error && walk.end == WalkEnd::cut_short;
  bool paths_can_overflow =
      root.size() + 1 + (payload::entry_name_capacity - 1) + 1 > payload::entry_path_capacity;
  bool ok;
  // The parent decodes the frame to its end, where zstd compares the checksum: a frame must
  // end right after the end marker, and only the blob's tail may follow it.
  bool frame_fits =
      reading.clean_length == walk.needed && reading.left_after_frame == payload::blob_tail_size;
  if (judged) {
    switch (walk.end) {
      case WalkEnd::complete:
        ok = parent ? (frame_fits ? returned : decode_message) || open_failure : returned;
        break;
      case WalkEnd::no_entries:
        ok = parent && !frame_fits ? decode_message : no_program_dll;
        break;
      case WalkEnd::name_too_long:
        ok = decode_message || (parent && open_failure);
        break;
      case WalkEnd::name_outside:
        ok = decode_message || (parent && open_failure);
        break;
      case WalkEnd::path_too_long:
        ok = aborted || (parent && open_failure);
        break;
      default:
        ok = false;
    }
  } else if (cut) {
    ok = decode_message || (parent && open_failure);
  } else {
    ok = returned || decode_message || open_failure || no_program_dll ||
         (aborted && paths_can_overflow);
  }
  if (!ok) fail("the launcher ended otherwise than the blob says");

  if (!returned || walk.end != WalkEnd::complete || walk.needed > reading.stream.size()) return;
  const std::u16string first = root + u"\\" + walk.entries.front().name;
  if (first != launcher::process_state().extraction.program_dll_path)
    fail("the program DLL path is not the first entry's");
  if (!parent) {
    if (!w.files.empty()) fail("reading the first name only wrote files");
    return;
  }
  std::map<std::u16string, std::string> expected;
  for (const Entry& entry : walk.entries) {
    expected[root + u"\\" + entry.name] = reading.stream.substr(entry.content, entry.size);
  }
  if (expected != w.files) fail("the files written differ from the archive's entries");
}

}  // namespace fuzz
