// Extraction against the in-memory system: which files appear with which bytes, which system
// calls it takes to get there, and how each failure ends.
#include "payload/extraction.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "diagnostics/fatal.h"
#include "paths/spec_expansion.h"
#include "payload/extraction_internal.h"
#include "payload/reader.h"
#include "tests/fake/fake_system.h"
#include "tests/unit/payload/blob_builder.h"
#include "text/wide_text.h"

namespace {

using blob_builder::Bytes;
using blob_builder::Entry;
using payload::Entries;

const std::u16string unpack = u"C:\\T\\onefile_4242_000001_AAAAAAAAAAA";

// The extraction's state and its reader, as the launcher holds them.
payload::Reader reader;
payload::Extraction extraction;

class Extraction : public ::testing::Test {
 protected:
  void SetUp() override { start_over(); }
  void TearDown() override { give_back(); }

  // A fresh process: the fake's world, the reader and the extraction's buffers and cache.
  static void start_over() {
    fake::reset();
    give_back();
    unpack_directory = unpack;
  }

  static void give_back() {
    payload::payload_close(reader);
    payload::release_extraction(extraction);
    reader = {};
    extraction = {};
  }

  // False for a damaged payload.
  [[nodiscard]] static bool extract(const Bytes& blob, Entries entries) {
    fake::world().blob = blob;
    payload::payload_open(reader, sys::attached_payload());
    return payload::extract_archive(reader, extraction, unpack_directory.c_str(), entries);
  }

  // To the end, a damaged payload ending with the decoder's message as the launcher ends it.
  static fake::Ended extract_to_end(const Bytes& blob, Entries entries) {
    return fake::run_to_end([&] {
      if (!extract(blob, entries)) diagnostics::fatal_message(diagnostics::msg_decode_failed);
    });
  }

  static inline std::u16string unpack_directory;

  // The log lines of one function, in order, without the function's name.
  static std::vector<std::string> calls_of(const std::string& function) {
    std::vector<std::string> out;
    for (const std::string& line : fake::world().calls) {
      if (line.rfind(function + " ", 0) == 0) out.push_back(line.substr(function.size() + 1));
    }
    return out;
  }

  static std::string file(const std::u16string& path) {
    auto it = fake::world().files.find(path);
    return it == fake::world().files.end() ? "(missing)" : it->second;
  }

  static std::string u8(const std::u16string& text) { return fake::utf8(text); }
};

TEST_F(Extraction, TheSmallestArchiveByteForByte) {
  // One entry a\b.txt holding "xyz", then the end marker: 29 bytes.
  const Bytes stream = {0x61, 0x00, 0x5C, 0x00, 0x62, 0x00, 0x2E, 0x00, 0x74, 0x00,
                        0x78, 0x00, 0x74, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x78, 0x79, 0x7A, 0x00, 0x00};
  ASSERT_EQ(stream, blob_builder::archive({{u"a\\b.txt", "xyz"}}));
  ASSERT_TRUE(extract(blob_builder::blob(blob_builder::frame(stream)), Entries::all));

  const std::u16string path = unpack + u"\\a\\b.txt";
  EXPECT_EQ(file(path), "xyz");
  EXPECT_EQ(std::u16string(extraction.program_dll_path), path);
  // The unpack directory is made on its own (its parent C:\T exists already), then the
  // directory below it.
  EXPECT_EQ(calls_of("CreateDirectoryW"),
            (std::vector<std::string>{"C:\\T", u8(unpack), u8(unpack + u"\\a")}));
  // Write access, no sharing, created new.
  EXPECT_EQ(calls_of("CreateFileW"), (std::vector<std::string>{u8(path) + " 1073741824 0 1 0"}));
  EXPECT_EQ(fake::world().count_call("CloseHandle " + u8(path)), 1);
}

TEST_F(Extraction, ParentWritesEveryEntryAndKeepsTheFirstAsProgramDll) {
  const std::vector<Entry> entries = {
      {u"app.dll", "MZ program"},
      {u"lib\\python.zip", blob_builder::noise(70000)},
      {u"lib\\empty.txt", ""},
      {u"data\\d\u00e9j\u00e0 vu\\notes \u65e5\u672c.txt", "non-ASCII"},
  };
  ASSERT_TRUE(extract(blob_builder::blob_of(entries), Entries::all));
  for (const Entry& entry : entries) {
    EXPECT_EQ(file(unpack + u"\\" + entry.name), entry.content) << u8(entry.name);
  }
  EXPECT_EQ(std::u16string(extraction.program_dll_path), unpack + u"\\app.dll");
  EXPECT_EQ(fake::world().count("CloseHandle"), 4);
}

TEST_F(Extraction, ChildReadsOnlyTheFirstNameAndWritesNothing) {
  // The stream ends right after the first name: reading its size would be a decoder error.
  Bytes stream;
  for (char16_t unit : std::u16string(u"bin\\app.dll")) blob_builder::append_unit(stream, unit);
  blob_builder::append_unit(stream, 0);
  ASSERT_TRUE(extract(blob_builder::blob(blob_builder::frame(stream)), Entries::first_name_only));

  EXPECT_EQ(std::u16string(extraction.program_dll_path), unpack + u"\\bin\\app.dll");
  EXPECT_EQ(fake::world().count("CreateDirectoryW"), 0);
  EXPECT_EQ(fake::world().count("CreateFileW"), 0);
  EXPECT_TRUE(fake::world().files.empty());
}

TEST_F(Extraction, AnArchiveWithoutEntriesEndsEitherRole) {
  for (Entries entries : {Entries::all, Entries::first_name_only}) {
    start_over();
    fake::Ended ended = extract_to_end(blob_builder::blob_of({}), entries);
    EXPECT_EQ(ended.kind, fake::Ended::Kind::exit);
    EXPECT_EQ(ended.code, 2);
    EXPECT_EQ(fake::world().err, std::string(diagnostics::msg_no_program_dll) + "\n");
    EXPECT_EQ(fake::world().count("CreateDirectoryW"), 0);
    EXPECT_EQ(fake::world().count("CreateFileW"), 0);
  }
}

// A damaged payload must not place a file where cleanup does not look: a name that could
// leave the unpack directory ends as an undecodable payload, before anything of it is written.
TEST_F(Extraction, ANameThatCouldLeaveTheUnpackDirectoryEndsAsADamagedPayload) {
  const std::u16string refused[] = {
      u"..\\evil.dll", u"a\\..\\..\\evil", u"a\\...\\b", u"a\\. .\\b", u"a\\.\\b",    u"\\rooted",
      u"a\\\\b",       u"trailing\\",      u"a/../b",    u"C:evil",    u"a\\b:stream"};
  for (const std::u16string& name : refused) {
    for (Entries entries : {Entries::all, Entries::first_name_only}) {
      start_over();
      // The bad name second for the parent, so that a first file is already written.
      const Bytes blob = entries == Entries::all
                             ? blob_builder::blob_of({{u"app.dll", "MZ"}, {name, "x"}})
                             : blob_builder::blob_of({{name, "MZ"}});
      fake::Ended ended = extract_to_end(blob, entries);
      EXPECT_EQ(ended.kind, fake::Ended::Kind::exit) << u8(name);
      EXPECT_EQ(ended.code, 2) << u8(name);
      EXPECT_EQ(fake::world().out, std::string(diagnostics::msg_decode_failed) + "\n") << u8(name);
      EXPECT_EQ(fake::world().count("CreateFileW"), entries == Entries::all ? 1 : 0) << u8(name);
    }
  }
  // Dots inside a component are an ordinary name.
  start_over();
  ASSERT_TRUE(extract(blob_builder::blob_of({{u"app.dll", "MZ"}, {u"a\\..x\\.hidden", "1"}}),
                      Entries::all));
  EXPECT_EQ(file(unpack + u"\\a\\..x\\.hidden"), "1");
}

// A changed byte anywhere in the frame makes the parent's extraction fail, wherever zstd
// finds it: in a block, at the checksum, or at the frame's end. Every file opened is closed
// again, so that what was written can be removed; the child reads the first name only and
// leaves the frame to its parent, which has checked all of it before the child starts.
TEST_F(Extraction, ADamagedFrameFailsTheParentsExtractionWithEveryFileClosed) {
  const std::vector<Entry> entries = {{u"app.dll", "MZ"},
                                      {u"data\\noise.bin", blob_builder::noise(300000)},
                                      {u"data\\last.txt", "last"}};
  const Bytes stream = blob_builder::archive(entries);
  const Bytes packed = blob_builder::frame(stream);
  const auto with_checksum_changed = [&] {
    Bytes blob = blob_builder::blob(packed);
    blob[blob.size() - payload::blob_tail_size - 2] ^= 0x10;
    return blob;
  };
  // The noise hardly compresses: a changed byte in it decodes, to other content.
  const auto with_content_changed = [&] {
    Bytes blob = blob_builder::blob(packed);
    blob[3 + 6 + 3 + 200] ^= 0x01;
    return blob;
  };
  Bytes longer = stream;
  longer.push_back(0);
  Bytes before_tail = packed;
  before_tail.push_back(0);
  struct Case {
    const char* label;
    Bytes blob;
    bool intact;
  };
  const Case cases[] = {
      {"as packed", blob_builder::blob(packed), true},
      {"an earlier packer's frame, without a checksum",
       blob_builder::blob(
           blob_builder::frame(stream, payload::frame_window_log, blob_builder::Checksum::without)),
       true},
      {"a changed checksum", with_checksum_changed(), false},
      {"a changed content byte", with_content_changed(), false},
      {"a stream that goes on after its end marker",
       blob_builder::blob(blob_builder::frame(longer)), false},
      {"a byte between the frame and the tail", blob_builder::blob(before_tail), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start_over();
    EXPECT_EQ(extract(c.blob, Entries::all), c.intact);
    EXPECT_EQ(fake::world().count("CloseHandle"), fake::world().count("CreateFileW"));
    if (c.intact) {
      for (const Entry& entry : entries)
        EXPECT_EQ(file(unpack + u"\\" + entry.name), entry.content);
    }
    start_over();
    EXPECT_TRUE(extract(c.blob, Entries::first_name_only));
    EXPECT_EQ(std::u16string(extraction.program_dll_path), unpack + u"\\app.dll");
    EXPECT_TRUE(fake::world().files.empty());
  }
}

TEST_F(Extraction, ContentGoesOutInChunksOf32768) {
  struct Case {
    size_t size;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {0, {}},
      {1, {"1"}},
      {32767, {"32767"}},
      {32768, {"32768"}},
      {32769, {"32768", "1"}},
      {65537, {"32768", "32768", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    start_over();
    const std::u16string path = unpack + u"\\f.bin";
    const std::string content = blob_builder::noise(c.size, static_cast<uint32_t>(c.size) + 7);
    ASSERT_TRUE(extract(blob_builder::blob_of({{u"f.bin", content}}), Entries::all));
    EXPECT_EQ(calls_of("WriteFile"), c.writes);
    EXPECT_EQ(file(path), content);
    EXPECT_EQ(fake::world().count("CloseHandle"), 1);
  }
}

// Strictly from the top down below the unpack directory: no directory is ever asked for
// inside one that this run has not made.
TEST_F(Extraction, MissingDirectoriesAreCreatedTopDown) {
  ASSERT_TRUE(extract(blob_builder::blob_of({{u"x\\y\\z\\f", "1"}}), Entries::all));
  EXPECT_EQ(calls_of("CreateDirectoryW"),
            (std::vector<std::string>{"C:\\T", u8(unpack), u8(unpack + u"\\x"),
                                      u8(unpack + u"\\x\\y"), u8(unpack + u"\\x\\y\\z")}));
  EXPECT_EQ(file(unpack + u"\\x\\y\\z\\f"), "1");
}

TEST_F(Extraction, ADirectoryCostsOneCallForAllItsFiles) {
  ASSERT_TRUE(
      extract(blob_builder::blob_of(
                  {{u"a\\1", "1"}, {u"a\\2", "2"}, {u"a\\b\\3", "3"}, {u"a\\4", "4"}, {u"5", "5"}}),
              Entries::all));
  EXPECT_EQ(
      calls_of("CreateDirectoryW"),
      (std::vector<std::string>{"C:\\T", u8(unpack), u8(unpack + u"\\a"), u8(unpack + u"\\a\\b")}));
}

TEST_F(Extraction, ADirectoryThatCannotBeCreatedIsTheOpenFailureOfTheEntry) {
  fake::world().fail("CreateDirectoryW", 1, sys::error_access_denied, true);
  fake::Ended ended = extract_to_end(blob_builder::blob_of({{u"a\\b.txt", "xyz"}}), Entries::all);
  EXPECT_EQ(ended.kind, fake::Ended::Kind::exit);
  EXPECT_EQ(ended.code, 2);
  // The reason is the unpack directory's own failure, not the open's that follows from it.
  EXPECT_EQ(fake::world().err, "Error, failed to open '" + u8(unpack) +
                                   "\\a\\b.txt' for writing.\n[Error 5] Access is denied.\n");
  EXPECT_EQ(fake::world().out, "");
}

TEST_F(Extraction, AFailedWriteEndsWithItsCode) {
  // The first file is complete on disk, the second stays as far as it got.
  fake::world().fail("WriteFile", 3, sys::error_access_denied);
  fake::Ended ended = extract_to_end(
      blob_builder::blob_of({{u"one", "1"}, {u"two", blob_builder::noise(40000)}}), Entries::all);
  EXPECT_EQ(ended.kind, fake::Ended::Kind::exit);
  EXPECT_EQ(ended.code, 2);
  EXPECT_EQ(fake::world().err,
            "Error, couldn't unpack file to target path. ([Error 5] Access is denied.)\n");
  EXPECT_EQ(file(unpack + u"\\one"), "1");
  EXPECT_EQ(file(unpack + u"\\two").size(), 32768u);
}

// The entry name buffer holds 1023 units and its terminator; the entry path 4095 and its.
TEST_F(Extraction, NameAndPathLimits) {
  struct Case {
    const char* label;
    size_t unpack_length;
    size_t name_length;
    bool accepted;
    fake::Ended::Kind ending;  // when not accepted
  };
  const size_t short_unpack = unpack.size();
  const Case cases[] = {
      {"name of 1023 units", short_unpack, 1023, true, {}},
      {"name of 1024 units", short_unpack, 1024, false, fake::Ended::Kind::exit},
      {"path of 4094 units", 4094 - 1 - 1000, 1000, true, {}},
      {"path of 4095 units", 4095 - 1 - 1000, 1000, true, {}},
      {"path of 4096 units", 4096 - 1 - 1000, 1000, false, fake::Ended::Kind::abort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start_over();
    const std::u16string directory = unpack + std::u16string(c.unpack_length - short_unpack, u'u');
    unpack_directory = directory;
    const std::u16string name(c.name_length, u'n');
    const Bytes blob = blob_builder::blob_of({{name, "content"}});
    if (c.accepted) {
      ASSERT_TRUE(extract(blob, Entries::all));
      EXPECT_EQ(file(directory + u"\\" + name), "content");
      EXPECT_EQ(text::wide_length(extraction.program_dll_path),
                c.unpack_length + 1 + c.name_length);
    } else {
      fake::Ended ended = extract_to_end(blob, Entries::all);
      EXPECT_EQ(ended.kind, c.ending);
      if (c.ending == fake::Ended::Kind::exit) {
        EXPECT_EQ(ended.code, 2);
        EXPECT_EQ(fake::world().out, std::string(diagnostics::msg_decode_failed) + "\n");
      }
      EXPECT_TRUE(fake::world().files.empty());
    }
  }
}

class DirectoryCache : public Extraction {};

TEST_F(DirectoryCache, AnExistingDirectoryCountsAndIsRemembered) {
  EXPECT_TRUE(payload::create_directory_cached(extraction, u"C:\\T"));
  EXPECT_TRUE(payload::create_directory_cached(extraction, u"C:\\T"));
  EXPECT_EQ(calls_of("CreateDirectoryW"), (std::vector<std::string>{"C:\\T"}));
}

TEST_F(DirectoryCache, OtherFailuresAreNotRemembered) {
  fake::world().fail("CreateDirectoryW", 1, sys::error_access_denied);
  EXPECT_FALSE(payload::create_directory_cached(extraction, u"C:\\T\\new"));
  EXPECT_TRUE(payload::create_directory_cached(extraction, u"C:\\T\\new"));
  EXPECT_EQ(calls_of("CreateDirectoryW"), (std::vector<std::string>{"C:\\T\\new", "C:\\T\\new"}));
}

TEST_F(DirectoryCache, HomeIsKnownFromTheFirstCallOn) {
  EXPECT_TRUE(payload::create_directory_cached(extraction, u"C:\\users\\me"));
  EXPECT_EQ(fake::world().count("CreateDirectoryW"), 0);
  // Whole string against whole string, letter case included.
  payload::create_directory_cached(extraction, u"C:\\Users\\me");
  payload::create_directory_cached(extraction, u"C:\\users\\m");
  EXPECT_EQ(calls_of("CreateDirectoryW"),
            (std::vector<std::string>{"C:\\Users\\me", "C:\\users\\m"}));
}

TEST_F(DirectoryCache, AWalkUpToABareDriveAsksNothingOfTheDrive) {
  fake::world().fail("CreateDirectoryW", 2, sys::error_path_not_found);
  EXPECT_TRUE(payload::create_containing_directories(extraction, u"D:\\a\\b\\f"));
  EXPECT_EQ(calls_of("CreateDirectoryW"),
            (std::vector<std::string>{"D:\\a\\b", "D:\\a", "D:\\a", "D:\\a\\b"}));
  EXPECT_TRUE(fake::world().directories.count(u"D:\\a\\b"));
}

TEST_F(DirectoryCache, AWalkThatCannotCreateTheTopTriesEveryLevelAgain) {
  // A relative path: the walk ends at "x" with no parent left and asks for it twice.
  fake::world().fail("CreateDirectoryW", 1, sys::error_access_denied, true);
  EXPECT_FALSE(payload::create_containing_directories(extraction, u"x\\y\\f"));
  EXPECT_EQ(calls_of("CreateDirectoryW"), (std::vector<std::string>{"x\\y", "x", "x", "x\\y"}));
}

TEST_F(DirectoryCache, APathWithoutDirectoryPartNeedsNothing) {
  EXPECT_TRUE(payload::create_containing_directories(extraction, u"file"));
  // The first unit is never taken for a separator.
  EXPECT_TRUE(payload::create_containing_directories(extraction, u"\\file"));
  EXPECT_EQ(fake::world().count("CreateDirectoryW"), 0);
}

TEST_F(DirectoryCache, HoldsAtMost1024DirectoriesHomeIncluded) {
  auto name = [](int i) { return u"C:\\T\\d" + fake::utf16(std::to_string(i)); };
  for (int i = 0; i < 1023; ++i)
    ASSERT_TRUE(payload::create_directory_cached(extraction, name(i).c_str()));
  ASSERT_EQ(fake::world().count("CreateDirectoryW"), 1023);
  // Not remembered: asked again (and found to exist), while the remembered ones are not.
  EXPECT_TRUE(payload::create_directory_cached(extraction, name(1023).c_str()));
  EXPECT_TRUE(payload::create_directory_cached(extraction, name(1023).c_str()));
  EXPECT_TRUE(payload::create_directory_cached(extraction, name(0).c_str()));
  EXPECT_TRUE(payload::create_directory_cached(extraction, name(1022).c_str()));
  EXPECT_EQ(fake::world().count_call("CreateDirectoryW " + u8(name(1023))), 2);
  EXPECT_EQ(fake::world().count("CreateDirectoryW"), 1025);
}

TEST_F(DirectoryCache, ACopyThatCannotBeAllocatedIsNotCached) {
  // The first malloc is the copy of the home directory, the second that of C:\T\a.
  fake::world().fail("malloc", 2);
  EXPECT_TRUE(payload::create_directory_cached(extraction, u"C:\\T\\a"));
  EXPECT_TRUE(payload::create_directory_cached(extraction, u"C:\\T\\a"));
  EXPECT_TRUE(payload::create_directory_cached(extraction, u"C:\\T\\a"));
  EXPECT_EQ(fake::world().count_call("CreateDirectoryW C:\\T\\a"), 2);
}

TEST_F(DirectoryCache, HomeThatCannotBeExpandedEndsThroughAbort) {
  fake::world().shell_folders.clear();
  fake::Ended ended =
      fake::run_to_end([] { payload::create_directory_cached(extraction, u"C:\\T\\a"); });
  EXPECT_EQ(ended.kind, fake::Ended::Kind::abort);
  EXPECT_EQ(fake::world().err, "Error, couldn't runtime expand spec '{HOME}'.\n");
  EXPECT_EQ(fake::world().count("CreateDirectoryW"), 0);
}

}  // namespace
