// onefile-pack over application directories whose file names the fuzzer chooses: any bytes
// but "/" and 0 in a component, several levels, names that collide by case. Checked: the
// tool ends with 0 or 2; a refusal is one line, every name in it escaped, that names a path
// below the application directory and leaves no output; a packed executable extracts again
// to exactly the files that were packed; and names of plain letters, digits, "-" and "_" are
// never refused.
//
// Input: up to eight names separated by 0 bytes; each file holds its own name.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_process.h"
#include "pack/pack_tool.h"
#include "pack/printable.h"
#include "tests/unit/pack/pe_builder.h"

namespace {

namespace fs = std::filesystem;

// One working directory for the whole run, emptied before every input.
const fs::path& work() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "onefile-pack-fuzz-XXXXXX").string();
    fs::path made = ::mkdtemp(pattern.data());
    std::atexit([] { fs::remove_all(work()); });
    return made;
  }();
  return path;
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Tool {
  int code;
  std::string err;
};

Tool run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = pack::run_pack_tool(args, {out, err, false, "/nonexistent/bin/onefile-pack"});
  return {code, err.str()};
}

std::vector<std::string> components(const std::string& name) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : name + "/") {
    if (c != '/') {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(part);
      part.clear();
    }
  }
  return parts;
}

// Creates the file below app; false when the host cannot hold it there (a component "." or
// "..", one longer than 255 bytes, a file where a directory must go, or the reverse).
bool create(const fs::path& app, const std::vector<std::string>& parts,
            const std::string& content) {
  fs::path path = app;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "." || parts[i] == ".." || parts[i].size() > 255) return false;
    path /= parts[i];
    std::error_code error;
    if (i + 1 < parts.size()) {
      if (fs::exists(path, error) && !fs::is_directory(path, error)) return false;
      fs::create_directory(path, error);
      if (error) return false;
    } else if (fs::exists(path, error)) {
      return false;
    }
  }
  write_file(path, content);
  return fs::is_regular_file(path);
}

std::string ascii_lower(std::string text) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
  return text;
}

// Letters, digits, "-" and "_", no device name, no two paths that differ only in case, and
// short enough for any launcher: nothing here may be refused.
bool plainly_fine(const std::map<std::string, std::string>& files) {
  static const std::set<std::string> devices = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  std::map<std::string, std::string> folded;  // every path and directory part, by lower case
  for (const auto& [name, content] : files) {
    if (name.size() > 900) return false;
    std::string prefix;
    for (const std::string& part : components(name)) {
      for (char c : part) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
      }
      if (devices.count(ascii_lower(part))) return false;
      prefix += (prefix.empty() ? "" : "/") + part;
      auto [it, added] = folded.emplace(ascii_lower(prefix), prefix);
      if (!added && it->second != prefix) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string stub_bytes = [] {
    auto bytes = pack::testing::build_stub();
    return std::string(bytes.begin(), bytes.end());
  }();
  static const std::string dll_bytes = [] {
    auto bytes = pack::testing::build_program_dll();
    return std::string(bytes.begin(), bytes.end());
  }();

  const fs::path root = work();
  for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  const fs::path app = root / "app", out_dir = root / "out", back = root / "back";
  fs::create_directories(app);
  fs::create_directories(out_dir);
  write_file(root / "stub.exe", stub_bytes);
  write_file(app / "main.dll", dll_bytes);

  std::map<std::string, std::string> files = {{"main.dll", dll_bytes}};
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int count = 0; count < 8 && start < all.size(); ++count) {
    size_t end = std::min(all.find('\0', start), all.size());
    std::vector<std::string> parts = components(all.substr(start, end - start));
    start = end + 1;
    if (parts.empty()) continue;
    std::string name = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) name += "/" + parts[i];
    if (create(app, parts, name)) files[name] = name;
  }

  const fs::path output = out_dir / "app.exe";
  Tool pack = run({"--stub", (root / "stub.exe").string(), "--main", "main.dll", "--level", "1",
                   "--threads", "1", "-q", "-o", output.string(), app.string()});
  std::string listing;
  for (const auto& [name, content] : files)
    listing += "\n  " + fuzz::printable(std::u16string(name.begin(), name.end()));
  if (pack.code == 2) {
    size_t lines = std::count(pack.err.begin(), pack.err.end(), '\n');
    if (lines != 1 || pack.err.back() != '\n') {
      fuzz::finding("a refusal is not one line", pack.err + listing);
    }
    if (pack::printable_name(pack.err.substr(0, pack.err.size() - 1)) !=
        pack.err.substr(0, pack.err.size() - 1)) {
      fuzz::finding("a refusal quotes a name unescaped", pack.err + listing);
    }
    if (pack.err.find(app.string() + "/") == std::string::npos) {
      fuzz::finding("a refusal names no file below the application directory", pack.err + listing);
    }
    if (!fs::is_empty(out_dir)) fuzz::finding("a refusal left a file behind", pack.err + listing);
    if (plainly_fine(files)) fuzz::finding("plain names were refused", pack.err + listing);
    return 0;
  }
  if (pack.code != 0) fuzz::finding("the tool ended with " + std::to_string(pack.code), listing);

  Tool extract = run({"--extract", output.string(), back.string(), "-q"});
  if (extract.code != 0)
    fuzz::finding("a packed executable does not extract", extract.err + listing);
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(back)) {
    if (entry.is_regular_file())
      found[fs::relative(entry.path(), back).string()] = read_file(entry.path());
  }
  if (found != files) fuzz::finding("the extracted files differ from the packed ones", listing);
  return 0;
}
