// --cache and its companions: which names and bases the packer refuses, what it writes into
// the cache record, and the index it gathers from the archive stream.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "format/cache_index.h"
#include "format/cache_record.h"
#include "format/content_hash.h"
#include "pack/archive/cache_index_writer.h"
#include "pack/byte_io.h"
#include "pack/cache_options.h"
#include "pe_builder.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace pack {
namespace {

namespace fs = std::filesystem;
using testing::run_pack;
using testing::TempDir;

TEST(CacheOptions, RefusesNamesThatAreNotOneSafeDirectoryName) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "is empty"},
      {"a/b", "path separator"},
      {"a\\b", "path separator"},
      {"a{b}", "brace"},
      {"..", "no directory name"},
      {"NUL", "reserves"},
      {"com1", "reserves"},
      {"app.", "dot or a blank"},
      {"app ", "dot or a blank"},
      {"a:b", ""},
      {std::string(65, 'a'), "longer than 64"},
  };
  for (const auto& [name, reason] : cases) {
    auto problem = cache_name_problem(name);
    ASSERT_TRUE(problem.has_value()) << name;
    EXPECT_NE(problem->find(reason), std::string::npos) << name << ": " << *problem;
  }
  for (const std::string& fine :
       {std::string("tool"), std::string("My App 2"), std::string("app.v1"), std::string(64, 'a')})
    EXPECT_FALSE(cache_name_problem(fine).has_value()) << fine;
}

TEST(CacheOptions, RefusesBasesWithPerRunTokensOrWithoutABase) {
  const std::pair<std::string, std::string> cases[] = {
      {"{TEMP}\\c_{PID}", "differs from run to run"},
      {"{CACHE_DIR}\\{RANDOM}", "differs from run to run"},
      {"{TEMP}\\{TIME}", "differs from run to run"},
      {"{PROGRAM}\\c", "must start with"},
      {"C:\\cache", "must start with"},
      {"cache", "must start with"},
      {"{CACHE_DIR}x", "followed by nothing or by a backslash"},
      {"{CACHE_DIR}\\", "empty path component"},
      {"{CACHE_DIR}\\a\\\\b", "empty path component"},
      {"{CACHE_DIR}\\..", "leaves the base"},
      {"{CACHE_DIR}\\{HOME}", "must start with"},
      {"{CACHE_DIR}\\a{", "without its '}'"},
      {"{NOPE}", "unknown token"},
      {"{CACHE_DIR}\\CON", "reserves"},
      {"", "is empty"},
      {"{TEMP}\\" + std::string(250, 'a'), "longer than"},
  };
  for (const auto& [spec, reason] : cases) {
    auto problem = cache_dir_spec_problem(spec);
    ASSERT_TRUE(problem.has_value()) << spec;
    EXPECT_NE(problem->find(reason), std::string::npos) << spec << ": " << *problem;
  }
  for (const char* fine :
       {"{CACHE_DIR}", "{cache_dir}", "{TEMP}\\cache", "{PROGRAM_DIR}\\.cache\\apps", "{HOME}"})
    EXPECT_FALSE(cache_dir_spec_problem(fine).has_value()) << fine;
}

std::vector<uint8_t> stream(const std::vector<std::pair<std::u16string, std::string>>& entries) {
  std::vector<uint8_t> out;
  auto unit = [&](char16_t u) {
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  };
  for (const auto& [name, content] : entries) {
    for (char16_t u : name) unit(u);
    unit(0);
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(uint64_t(content.size()) >> (8 * i)));
    out.insert(out.end(), content.begin(), content.end());
  }
  unit(0);
  return out;
}

uint64_t hash_of(const std::string& content) {
  payload::ContentHash hash;
  payload::content_hash_begin(hash);
  payload::content_hash_add(hash, content.data(), content.size());
  return payload::content_hash_end(hash);
}

TEST(CacheOptions, TheIndexListsEveryFileAndDirectorySortedWithSizesAndHashes) {
  const std::string big(100000, 'q');
  const auto bytes = stream({{u"main.dll", "MZ"}, {u"b\\c\\d.txt", big}, {u"a.txt", ""}});
  // Fed at every odd split, the sink gathers the same index and passes every byte on.
  std::vector<uint8_t> reference;
  for (size_t chunk : {size_t(1), size_t(7), bytes.size()}) {
    MemorySink passed;
    CacheIndexSink sink(passed);
    for (size_t at = 0; at < bytes.size(); at += chunk)
      sink.write(bytes.data() + at, std::min(chunk, bytes.size() - at));
    EXPECT_EQ(bytes, passed.bytes);
    EXPECT_EQ(32u, sink.key().size());
    if (reference.empty()) reference = sink.index();
    EXPECT_EQ(reference, sink.index()) << chunk;
  }
  payload::CacheIndex index;
  ASSERT_TRUE(payload::read_cache_index(reference.data(), reference.size(), index));
  ASSERT_EQ(5u, index.entry_count);
  const struct {
    std::u16string name;
    payload::CacheEntryKind kind;
    uint64_t size;
    uint64_t hash;
  } expected[] = {
      {u"a.txt", payload::CacheEntryKind::file, 0, hash_of("")},
      {u"b", payload::CacheEntryKind::directory, 0, 0},
      {u"b\\c", payload::CacheEntryKind::directory, 0, 0},
      {u"b\\c\\d.txt", payload::CacheEntryKind::file, big.size(), hash_of(big)},
      {u"main.dll", payload::CacheEntryKind::file, 2, hash_of("MZ")},
  };
  for (const auto& e : expected) {
    payload::CacheIndexEntry entry;
    ASSERT_TRUE(payload::find_cache_entry(index, e.name.data(), e.name.size(), entry));
    EXPECT_EQ(e.kind, entry.kind);
    EXPECT_EQ(e.size, entry.size);
    EXPECT_EQ(e.hash, entry.hash);
  }
  payload::CacheIndexEntry none;
  for (const std::u16string missing : {u"b\\c\\d", u"a.tx", u"c", u""})
    EXPECT_FALSE(payload::find_cache_entry(index, missing.data(), missing.size(), none));
  // A damaged index is refused as a whole.
  std::vector<uint8_t> cut(reference.begin(), reference.end() - 2);
  EXPECT_FALSE(payload::read_cache_index(cut.data(), cut.size(), index));
  std::vector<uint8_t> bad_kind = reference;
  bad_kind[payload::cache_index_header_size + 6] = 3;
  EXPECT_FALSE(payload::read_cache_index(bad_kind.data(), bad_kind.size(), index));
}

TEST(CacheOptions, TheRecordHoldsTheOptionsAndDifferentPayloadsGetDifferentKeys) {
  TempDir dir;
  testing::PeSpec spec;
  spec.spec_slot = true;
  spec.cache_record = true;
  const std::string stub = dir.write("stub.exe", testing::build_pe(spec));
  dir.write("app/main.dll", testing::build_program_dll());
  auto pack_with = [&](const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--stub", stub, "--main", "main.dll", "-o", dir / out, "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir / "app");
    auto run = run_pack(args);
    EXPECT_EQ(0, run.code) << run.err;
    return read_whole_file(dir / out, 1 << 26);
  };
  auto record_of = [](const std::vector<uint8_t>& file) {
    const std::string bytes(file.begin(), file.end());
    const size_t at = bytes.find(std::string(payload::cache_record_signature, 16));
    EXPECT_NE(std::string::npos, at);
    payload::CacheRecord record;
    std::memcpy(&record, file.data() + at, sizeof record);
    return record;
  };
  const auto plain = pack_with("plain.exe", {});
  EXPECT_EQ(0u, record_of(plain).flags);
  const auto cached =
      pack_with("My App.exe", {"--cache", "--cache-verify", "--cache-dir", "{TEMP}\\c"});
  const payload::CacheRecord record = record_of(cached);
  EXPECT_EQ(payload::cache_flag_on | payload::cache_flag_verify, record.flags);
  EXPECT_EQ(std::u16string(u"{TEMP}\\c"), std::u16string(record.base));
  EXPECT_EQ(std::u16string(u"My App"), std::u16string(record.name));
  EXPECT_EQ(32u, std::u16string(record.key).size());
  EXPECT_NE(0u, record.index_rva);
  // The same payload under another name keeps its key; another payload gets another.
  const auto renamed = pack_with("other.exe", {"--cache", "--cache-name", "tool"});
  EXPECT_EQ(std::u16string(record.key), std::u16string(record_of(renamed).key));
  EXPECT_EQ(std::u16string(u"tool"), std::u16string(record_of(renamed).name));
  dir.write("app/more.txt", "more");
  const auto changed = pack_with("changed.exe", {"--cache"});
  EXPECT_NE(std::u16string(record.key), std::u16string(record_of(changed).key));
  // Companions without --cache, and a bad name, are refused with one line and exit 2.
  for (const std::vector<std::string>& refused : {std::vector<std::string>{"--cache-verify"},
                                                  {"--cache-name", "x"},
                                                  {"--cache-dir", "{TEMP}"},
                                                  {"--cache", "--cache-name", "a\\b"}}) {
    std::vector<std::string> args = {"--stub", stub, "--main", "main.dll", "-o", dir / "r.exe"};
    args.insert(args.end(), refused.begin(), refused.end());
    args.push_back(dir / "app");
    auto run = run_pack(args);
    EXPECT_EQ(2, run.code);
    EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << run.err;
    EXPECT_FALSE(fs::exists(dir / "r.exe"));
  }
}

}  // namespace
}  // namespace pack
