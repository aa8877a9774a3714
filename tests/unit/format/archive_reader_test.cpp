// The shared reader on its own, with no system behind it: what it hands out field by field,
// the status of every way a stream can end early, input given in pieces of any size, and
// the name rule.
#include "format/archive_reader.h"

#include <gtest/gtest.h>
#include <zstd_errors.h>

#include <string>
#include <vector>

#include "tests/unit/payload/blob_builder.h"

namespace {

using blob_builder::Bytes;
using payload::ArchiveStatus;

// A reader over a frame, fed `piece` bytes at a time (0: all at once), as the packer and the
// launcher feed it.
class Feeder {
 public:
  Feeder(const Bytes& frame, size_t piece) : frame_(frame), piece_(piece) {
    payload::archive_reader_start(reader, decoder_, output_.data(), output_.size());
    give();
  }
  ~Feeder() { ZSTD_freeDCtx(decoder_); }

  // Calls again after every input_wanted; the first other status is the answer.
  template <typename Call>
  ArchiveStatus pull(Call call) {
    ArchiveStatus status;
    while ((status = call()) == ArchiveStatus::input_wanted) {
      ++refills;
      EXPECT_LT(given_, frame_.size()) << "more input wanted after the last piece";
      give();
    }
    return status;
  }

  ArchiveStatus name(std::u16string& out) {
    ArchiveStatus status = pull([&] { return payload::archive_read_name(reader, name_); });
    if (status == ArchiveStatus::ok) out = name_;  // terminated only then
    return status;
  }
  ArchiveStatus size(uint64_t& out) {
    return pull([&] { return payload::archive_read_size(reader, out); });
  }
  ArchiveStatus content(std::string& out, size_t count) {
    std::vector<uint8_t> buffer(count);
    size_t moved = 0;
    ArchiveStatus status =
        pull([&] { return payload::archive_read_content(reader, buffer.data(), count, moved); });
    out.assign(buffer.begin(), buffer.begin() + moved);
    return status;
  }

  payload::ArchiveReader reader;
  int refills = 0;

 private:
  void give() {
    const size_t length = piece_ == 0 ? frame_.size() : std::min(piece_, frame_.size() - given_);
    payload::archive_give_input(reader, frame_.data() + given_, length,
                                given_ + length == frame_.size());
    given_ += length;
  }

  Bytes frame_;
  size_t piece_;
  size_t given_ = 0;
  ZSTD_DCtx* decoder_ = ZSTD_createDCtx();
  std::vector<uint8_t> output_ = std::vector<uint8_t>(131072);
  char16_t name_[payload::entry_name_capacity] = {};
};

// Every entry as "name=content", with content read `count` bytes at a time; the last line
// says how the walk ended: "end marker", or the field and the status it stopped at.
std::vector<std::string> walk(const Bytes& frame, size_t piece, size_t count) {
  Feeder feeder(frame, piece);
  std::vector<std::string> seen;
  const auto stopped = [&](const char* field, ArchiveStatus status) {
    seen.push_back(std::string("end: ") + field + " " + std::to_string(int(status)));
    return seen;
  };
  for (;;) {
    std::u16string name;
    ArchiveStatus status = feeder.name(name);
    if (status != ArchiveStatus::ok) return stopped("name", status);
    if (name.empty()) {
      seen.push_back("end marker");
      return seen;
    }
    uint64_t size = 0;
    status = feeder.size(size);
    if (status != ArchiveStatus::ok) return stopped("size", status);
    std::string content, part;
    while (content.size() < size) {
      status = feeder.content(part, count);
      EXPECT_LE(part.size(), count);
      content += part;
      if (status != ArchiveStatus::ok) return stopped("content", status);
    }
    seen.push_back(std::string(name.begin(), name.end()) + "=" + content);
  }
}

Bytes frame_of(const Bytes& stream) { return blob_builder::frame(stream); }

TEST(ArchiveReader, HandsOutTheSmallestArchiveFieldByField) {
  Feeder feeder(frame_of(blob_builder::archive({{u"a\\b.txt", "xyz"}})), 0);
  std::u16string name;
  uint64_t size = 99;
  std::string content;
  EXPECT_EQ(feeder.name(name), ArchiveStatus::ok);
  EXPECT_EQ(name, u"a\\b.txt");
  EXPECT_EQ(feeder.size(size), ArchiveStatus::ok);
  EXPECT_EQ(size, 3u);
  // A read larger than the entry stops at its end, leaving the end marker in the stream.
  EXPECT_EQ(feeder.content(content, 100), ArchiveStatus::ok);
  EXPECT_EQ(content, "xyz");
  EXPECT_EQ(feeder.reader.content_left, 0u);
  EXPECT_EQ(feeder.name(name), ArchiveStatus::ok);
  EXPECT_EQ(name, u"");
}

// The same fields, whatever pieces the input comes in and whatever counts the content is
// read in: a field that runs out of input part-way goes on after the refill.
TEST(ArchiveReader, InputInPiecesOfAnySizeGivesTheSameFields) {
  const std::vector<blob_builder::Entry> entries = {
      {u"main.dll", blob_builder::noise(70000)},
      {u"empty", ""},
      {u"lib\\x\\long name.lua", blob_builder::noise(200000)},
      {u"z", "1"}};
  const Bytes frame = frame_of(blob_builder::archive(entries));
  const std::vector<std::string> whole = walk(frame, 0, 32768);
  ASSERT_EQ(whole.size(), entries.size() + 1);
  EXPECT_EQ(whole.back(), "end marker");
  for (size_t piece : {1u, 2u, 3u, 7u, 1000u, 131072u}) {
    for (size_t count : {1u, 5u, 32768u, 1000000u}) {
      SCOPED_TRACE("piece " + std::to_string(piece) + ", count " + std::to_string(count));
      if (piece < 7 && count < 32768) continue;  // a byte at a time both ways adds nothing
      EXPECT_EQ(walk(frame, piece, count), whole);
    }
  }
  Feeder pieces(frame, 1000);
  std::u16string name;
  pieces.name(name);
  EXPECT_GT(pieces.refills, 0);
}

// Where a stream ends early, and what the reader says then: the same whether the input came
// whole or byte by byte.
TEST(ArchiveReader, EveryEarlyEndHasItsStatus) {
  const Bytes one = blob_builder::archive({{u"ab", "xyz"}});  // 6 + 8 + 3 + 2 bytes
  const auto cut_at = [&](size_t length) { return Bytes(one.begin(), one.begin() + length); };
  std::u16string longest(1023, u'n'), too_long(1024, u'n');
  Bytes corrupt = frame_of(one);
  corrupt[0] ^= 0xFF;  // the frame's magic number
  struct Case {
    const char* label;
    Bytes frame;
    std::vector<std::string> seen;
  };
  const std::string cut = std::to_string(int(ArchiveStatus::cut));
  const Case cases[] = {
      {"nothing at all", frame_of({}), {"end: name " + cut}},
      {"inside the first unit", frame_of(cut_at(1)), {"end: name " + cut}},
      {"inside the name", frame_of(cut_at(4)), {"end: name " + cut}},
      {"before the size", frame_of(cut_at(6)), {"end: size " + cut}},
      {"inside the size", frame_of(cut_at(13)), {"end: size " + cut}},
      {"inside the content", frame_of(cut_at(16)), {"end: content " + cut}},
      {"before the end marker", frame_of(cut_at(17)), {"ab=xyz", "end: name " + cut}},
      {"whole", frame_of(one), {"ab=xyz", "end marker"}},
      {"a name of 1023 units",
       frame_of(blob_builder::archive({{longest, ""}})),
       {std::string(1023, 'n') + "=", "end marker"}},
      {"a name of 1024 units",
       frame_of(blob_builder::archive({{too_long, ""}})),
       {"end: name " + std::to_string(int(ArchiveStatus::name_too_long))}},
      {"not a frame", corrupt, {"end: name " + std::to_string(int(ArchiveStatus::corrupt))}},
      {"a window of 2^28 bytes",
       blob_builder::frame(one, 28),
       {"end: name " + std::to_string(int(ArchiveStatus::corrupt))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(walk(c.frame, 0, 32768), c.seen);
    EXPECT_EQ(walk(c.frame, 1, 32768), c.seen);
  }
}

// The frame read to its end after the end marker, whole and byte by byte. zstd compares
// the checksum when it decodes the frame's end: a reader that stops at the end marker may
// never get there (byte by byte it does not), so only the end tells a changed byte.
TEST(ArchiveReader, TheFrameIsReadToItsEndWhereItsChecksumIsCompared) {
  using blob_builder::Checksum;
  const Bytes one = blob_builder::archive({{u"ab", "xyz"}});
  const Bytes packed = blob_builder::frame(one);
  const auto changed = [](Bytes frame, size_t from_end) {
    frame[frame.size() - from_end] ^= 0x01;
    return frame;
  };
  const auto cut = [](Bytes frame, size_t bytes) {
    frame.resize(frame.size() - bytes);
    return frame;
  };
  // Raw blocks hold the content as it is, so a changed content byte still decodes.
  Bytes raw_packed = blob_builder::frame(blob_builder::archive({{u"n", blob_builder::noise(600)}}));
  ASSERT_EQ(raw_packed[6] >> 1 & 3, 0) << "the block is not stored raw";
  Bytes raw_old = blob_builder::frame(blob_builder::archive({{u"n", blob_builder::noise(600)}}),
                                      payload::frame_window_log, Checksum::without);
  raw_packed[100] ^= 0x20;
  raw_old[100] ^= 0x20;
  Bytes longer = one;
  longer.push_back('!');
  struct Case {
    const char* label;
    Bytes frame;
    ArchiveStatus end;
  };
  const Case cases[] = {
      {"as packed", packed, ArchiveStatus::ok},
      {"an earlier packer's, without a checksum",
       blob_builder::frame(one, payload::frame_window_log, Checksum::without), ArchiveStatus::ok},
      {"a changed checksum", changed(packed, 1), ArchiveStatus::corrupt},
      {"a changed content byte", raw_packed, ArchiveStatus::corrupt},
      // Without the checksum there is nothing to compare: the change goes unnoticed.
      {"a changed content byte, no checksum", raw_old, ArchiveStatus::ok},
      {"the checksum's last byte cut", cut(packed, 1), ArchiveStatus::cut},
      {"the checksum cut to one byte", cut(packed, 3), ArchiveStatus::cut},
      {"the whole checksum cut", cut(packed, 4), ArchiveStatus::cut},
      {"a byte after the end marker", blob_builder::frame(longer), ArchiveStatus::trailing_data},
  };
  for (const Case& c : cases) {
    for (size_t piece : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.label) + (piece == 0 ? ", whole" : ", byte by byte"));
      Feeder feeder(c.frame, piece);
      // Whatever the field the damage shows at, the first status that is not ok is the
      // answer; the end is read only after the end marker.
      ArchiveStatus status = ArchiveStatus::ok;
      std::u16string name;
      uint64_t size = 0;
      std::string content;
      for (;;) {
        if ((status = feeder.name(name)) != ArchiveStatus::ok || name.empty()) break;
        if ((status = feeder.size(size)) != ArchiveStatus::ok) break;
        if ((status = feeder.content(content, size_t(size))) != ArchiveStatus::ok) break;
      }
      if (status == ArchiveStatus::ok) {
        status = feeder.pull([&] { return payload::archive_read_end(feeder.reader); });
      }
      EXPECT_EQ(status, c.end);
      if (status == ArchiveStatus::corrupt) {
        EXPECT_EQ(ZSTD_getErrorCode(feeder.reader.decoder_error), ZSTD_error_checksum_wrong);
      }
    }
  }
  // Byte by byte, the end marker arrives before the checksum does: the walk alone, which
  // is all the child makes, takes a changed checksum for a good frame.
  const std::vector<std::string> walked = walk(changed(packed, 1), 1, 32768);
  EXPECT_EQ(walked, (std::vector<std::string>{"ab=xyz", "end marker"}));
}

TEST(ArchiveReader, TheNameRule) {
  struct Case {
    std::u16string name;
    bool stays_below;
  };
  const Case cases[] = {
      {u"app.dll", true},
      {u"lib\\x\\y.lua", true},
      {u"a.b\\c d\\.hidden", true},
      {u"x.", true},  // a dot after other units is a name Windows shortens, not "."
      {u"", false},
      {u"..\\evil", false},
      {u"a\\..\\..\\evil", false},
      {u".\\evil", false},
      {u"...\\evil", false},  // Windows drops trailing dots and blanks: this is ".."
      {u"a\\. .\\b", false},
      {u"a\\ \\b", false},
      {u"\\evil", false},
      {u"a\\", false},
      {u"a\\\\b", false},
      {u"a/b", false},  // Windows reads a slash as a separator too
      {u"C:\\evil", false},
      {u"C:evil", false},
      {u"file:stream", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(payload::entry_name_stays_below(c.name.c_str()), c.stays_below)
        << std::string(c.name.begin(), c.name.end());
  }
}

}  // namespace
