// The payload blob as the packer writes it and reads it back: the archive stream byte for
// byte, the frame header the launcher's decoder needs, the blob's layout, round trips.
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "pack/archive/archive_writer.h"
#include "pack/archive/blob_reader.h"
#include "pack/archive/blob_writer.h"
#include "pack/pack_error.h"
#include "pack/utf.h"
#include "temp_dir.h"

namespace pack {
namespace {

std::vector<uint8_t> archive_stream(const std::vector<ArchiveEntry>& entries) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  for (const ArchiveEntry& entry : entries) {
    writer.begin_entry(entry.name, entry.content.size());
    writer.write_content(entry.content.data(), entry.content.size());
  }
  writer.finish();
  return sink.bytes;
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245 + 12345;
    bytes[i] = uint8_t(i % 7 == 0 ? seed >> 16 : i / 64);
  }
  return bytes;
}

TEST(ArchiveStream, MatchesTheDocumentedExampleByteForByte) {
  const std::vector<uint8_t> expected = {0x61, 0x00, 0x5C, 0x00, 0x62, 0x00, 0x2E, 0x00, 0x74, 0x00,
                                         0x78, 0x00, 0x74, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x78, 0x79, 0x7A, 0x00, 0x00};
  EXPECT_EQ(archive_stream({{*archive_name_from_path("a/b.txt"), {0x78, 0x79, 0x7A}}}), expected);
}

TEST(ArchiveStream, NamesBecomeBackslashSeparatedUtf16) {
  EXPECT_EQ(archive_name_from_path("lib/sub/x.py"), u"lib\\sub\\x.py");
  EXPECT_EQ(archive_name_from_path("d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC\xF0\x9F\x98\x80"),
            u"d\u00E9j\u00E0\\\u20AC\U0001F600");
  EXPECT_FALSE(archive_name_from_path("bad\xFF"));
}

TEST(ArchiveStream, RefusesEntriesThatBreakTheFormat) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  EXPECT_THROW(writer.begin_entry(u"", 0), PackError);
  EXPECT_THROW(writer.begin_entry(std::u16string(u"a\0b", 3), 0), PackError);
  writer.begin_entry(u"x", 2);
  EXPECT_THROW(writer.write_content(reinterpret_cast<const uint8_t*>("abc"), 3), PackError);
  writer.write_content(reinterpret_cast<const uint8_t*>("a"), 1);
  EXPECT_THROW(writer.finish(), PackError) << "one content byte is still missing";
}

TEST(ArchiveStream, AddFileStreamsAFileAndNoticesThatItChanged) {
  testing::TempDir dir;
  const auto content = pattern(3 << 20, 7);  // several read chunks
  const std::string path = dir.write("big.bin", content);
  MemorySink sink;
  ArchiveWriter writer(sink);
  writer.add_file(u"big.bin", path, content.size());
  writer.finish();
  EXPECT_EQ(sink.bytes, archive_stream({{u"big.bin", content}}));

  ArchiveWriter changed(sink);
  EXPECT_THROW(changed.add_file(u"big.bin", path, content.size() + 1), PackError);
}

// The frame header: magic, Frame_Header_Descriptor 0x04 (a content checksum, nothing else),
// Window_Descriptor 0x88, whatever the input's size and the number of threads.
TEST(Frame, HeaderIsFixedForAnyInputSizeAndThreadCount) {
  for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(29), size_t(1) << 20}) {
    for (int threads : {1, 4}) {
      FrameOptions options;
      options.threads = threads;
      const auto input = pattern(size, 3);
      MemorySink frame;
      FrameWriter writer(frame, options);
      writer.write(input.data(), input.size());
      writer.finish();
      ASSERT_GE(frame.bytes.size(), 6u);
      EXPECT_EQ(std::vector<uint8_t>(frame.bytes.begin(), frame.bytes.begin() + 6),
                (std::vector<uint8_t>{0x28, 0xB5, 0x2F, 0xFD, 0x04, 0x88}))
          << size << " bytes, " << threads << " threads";
      EXPECT_EQ(ZSTD_getFrameContentSize(frame.bytes.data(), frame.bytes.size()),
                ZSTD_CONTENTSIZE_UNKNOWN);
      std::vector<uint8_t> decoded(size + 1);
      EXPECT_EQ(
          ZSTD_decompress(decoded.data(), decoded.size(), frame.bytes.data(), frame.bytes.size()),
          size);
      decoded.resize(size);
      EXPECT_EQ(decoded, input);
    }
  }
}

TEST(Frame, ALargerWindowCanBeDeclaredForTestsAndTheReaderRefusesIt) {
  FrameOptions options;
  options.window_log = 28;
  options.force_window_descriptor = true;
  const auto blob = make_blob(archive_stream({{u"a", {1, 2, 3}}}), options);
  EXPECT_EQ(blob[3 + 5], 0x90);
  try {
    read_blob_entries(blob);
    ADD_FAILURE() << "a 2^28-byte window must not decode";
  } catch (const PackError& error) {
    EXPECT_NE(std::string(error.what()).find("cannot be decoded"), std::string::npos)
        << error.what();
  }
}

TEST(Blob, IsMagicOneFrameThreeZerosAndATrailerHoldingItsOwnOffset) {
  const auto blob = make_blob(archive_stream({{u"a\\b.txt", {0x78, 0x79, 0x7A}}}), {});
  const size_t n = blob.size();
  ASSERT_GT(n, 14u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 3), "JUQ");
  EXPECT_EQ(ZSTD_findFrameCompressedSize(blob.data() + 3, n - 3), n - 14)
      << "exactly one frame fills offsets 3 to n-11";
  EXPECT_EQ(std::vector<uint8_t>(blob.end() - 11, blob.end() - 8), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(get_u64(&blob[n - 8]), n - 8);
}

TEST(Blob, RoundTripsThroughTheReader) {
  const std::vector<std::vector<ArchiveEntry>> archives = {
      {{u"only.dll", {}}},
      {{u"main.dll", pattern(10, 1)}, {u"empty", {}}, {u"after\\empty", {}}, {u"last", {42}}},
      {{u"one.block", pattern(131072, 2)}, {u"one.block.and.a.byte", pattern(131073, 3)}},
      {{u"a\\b\\c\\d\\deep.txt", pattern(100, 4)},
       {u"\u00E9t\u00E9\\\u6587\u4EF6\\\U0001F600.txt", pattern(5, 5)}},
  };
  for (const auto& entries : archives) {
    for (int threads : {1, 3}) {
      FrameOptions options;
      options.threads = threads;
      EXPECT_EQ(read_blob_entries(make_blob(archive_stream(entries), options)), entries);
    }
  }
}

TEST(Blob, ReaderRefusesABadMagicAndACutStream) {
  auto blob = make_blob(archive_stream({{u"a", pattern(200000, 9)}}), {});
  auto expect_refused = [](const std::vector<uint8_t>& bytes, const std::string& reason) {
    try {
      read_blob_entries(bytes);
      ADD_FAILURE() << "accepted; wanted: " << reason;
    } catch (const PackError& error) {
      EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
    }
  };
  auto wrong_magic = blob;
  wrong_magic[2] = 'X';
  expect_refused(wrong_magic, "no \"JUQ\" header");
  // Cut in the middle of the content; then the decoder runs into nothing.
  expect_refused(std::vector<uint8_t>(blob.begin(), blob.begin() + long(blob.size() / 2)),
                 "the payload");
  // The stream ends in mid-entry but the frame is whole: the tail's zero bytes follow.
  auto stream = archive_stream({{u"a", pattern(100, 1)}});
  stream.resize(stream.size() - 50);
  expect_refused(make_blob(stream, {}), "the payload");
}

// The reader goes on after the end marker to the frame's end, where zstd compares the
// checksum, and wants exactly the blob's tail after it; small blobs come in one piece, the
// large one in several.
TEST(Blob, ReaderChecksTheFrameToItsEnd) {
  const auto refused = [](const std::vector<uint8_t>& bytes) -> std::string {
    try {
      read_blob_entries(bytes);
    } catch (const PackError& error) {
      return error.what();
    }
    return "accepted";
  };
  const auto flipped = [](std::vector<uint8_t> bytes, size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  for (size_t size : {size_t(100), size_t(400000)}) {
    SCOPED_TRACE(size);
    const std::vector<ArchiveEntry> entries = {{u"a", pattern(size, 11)}};
    const auto stream = archive_stream(entries);
    const auto blob = make_blob(stream, {});
    EXPECT_EQ(refused(blob), "accepted");
    EXPECT_EQ(refused(flipped(blob, blob.size() - 12)),
              "blob: the payload is damaged: its content does not match its checksum");
    auto longer = stream;
    longer.push_back(0);
    EXPECT_EQ(refused(make_blob(longer, {})),
              "blob: the payload is damaged: its frame goes on after the archive's end");
    auto gap = blob;
    gap.insert(gap.end() - 11, 0);
    put_u64(&gap[gap.size() - 8], gap.size() - 8);
    EXPECT_EQ(refused(gap),
              "blob: the payload is damaged: its frame does not end where its tail begins");
    EXPECT_EQ(refused(std::vector<uint8_t>(blob.begin(), blob.end() - 1)),
              "blob: the payload is damaged: its frame does not end where its tail begins");
  }
}

}  // namespace
}  // namespace pack
