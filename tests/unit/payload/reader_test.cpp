// The reader's contract: exact byte counts out of a stream of decoding steps, and every way a
// blob can be unreadable ending with its message.
#include "payload/reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "diagnostics/fatal.h"
#include "tests/fake/fake_system.h"
#include "tests/unit/payload/blob_builder.h"

namespace {

using blob_builder::Bytes;

payload::Reader reader;

class Reader : public ::testing::Test {
 protected:
  void SetUp() override { start_over(); }
  void TearDown() override { payload::payload_close(reader); }

  // A fresh process: the fake's world and a reader that never ran.
  static void start_over() {
    fake::reset();
    payload::payload_close(reader);
    reader = {};
  }

  // Opens a blob whose frame holds exactly these bytes as its archive stream.
  void open_stream(const Bytes& stream) {
    fake::world().blob = blob_builder::blob(blob_builder::frame(stream));
    payload::payload_open(reader, sys::attached_payload());
  }

  Bytes read(size_t count) {
    Bytes out(count);
    payload::payload_read(reader, out.data(), count);
    return out;
  }

  static Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

  // Runs body, which must end the process with exit code 2 and this line on standard output.
  static void expect_fatal(const std::function<void()>& body, const char* message) {
    fake::Ended ended = fake::run_to_end(body);
    EXPECT_EQ(ended.kind, fake::Ended::Kind::exit);
    EXPECT_EQ(ended.code, 2);
    EXPECT_EQ(fake::world().out, std::string(message) + "\n");
    EXPECT_EQ(fake::world().err, "");
  }
};

TEST_F(Reader, HandsOutTheStreamInAnySplitOfCounts) {
  const Bytes stream = bytes(blob_builder::noise(300000));
  open_stream(stream);
  // Odd sizes, a zero among them, across several steps.
  const size_t counts[] = {1, 2, 0, 8, 32768, 131072, 7, 100000, 36142};
  Bytes got;
  for (size_t count : counts) {
    Bytes part = read(count);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, stream);
  payload::payload_close(reader);
}

TEST_F(Reader, CountZeroMakesNoStepEvenBeforeTheFirstRead) {
  open_stream(bytes("abc"));
  uint8_t untouched = 0x5A;
  payload::payload_read(reader, &untouched, 0);
  EXPECT_EQ(reader.decoding_steps, 0u);
  EXPECT_EQ(untouched, 0x5A);
  EXPECT_EQ(read(3), bytes("abc"));
  payload::payload_read(reader, &untouched, 0);
  EXPECT_GE(reader.decoding_steps, 1u);
}

// A step that fills the whole output buffer: reads totalling exactly the fill are served
// from it, and the next read, however small, begins with a step.
TEST_F(Reader, AFullBufferServesItsFillBeforeTheNextStep) {
  const Bytes stream = bytes(blob_builder::noise(3 * payload::output_buffer_size));
  open_stream(stream);
  Bytes got = read(1);
  const size_t steps = reader.decoding_steps;
  for (size_t part : {2u, 65536u, 65533u}) {
    Bytes more = read(part);
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_EQ(got.size(), payload::output_buffer_size);
  EXPECT_EQ(reader.decoding_steps, steps);
  Bytes next = read(1);
  EXPECT_GT(reader.decoding_steps, steps);
  got.insert(got.end(), next.begin(), next.end());
  EXPECT_EQ(got, Bytes(stream.begin(), stream.begin() + got.size()));
}

TEST_F(Reader, AReadStraddlingTheFillTakesTheRestAfterAFurtherStep) {
  const Bytes stream = bytes(blob_builder::noise(2 * payload::output_buffer_size + 10));
  open_stream(stream);
  Bytes head = read(payload::output_buffer_size - 2);
  const size_t steps = reader.decoding_steps;
  Bytes straddling = read(5);
  EXPECT_GT(reader.decoding_steps, steps);
  EXPECT_EQ(straddling, Bytes(stream.begin() + head.size(), stream.begin() + head.size() + 5));
}

TEST_F(Reader, WrongOrMissingMagicIsTheHeaderErrorBeforeAnyAllocation) {
  const Bytes good = blob_builder::blob(blob_builder::frame(bytes("abc")));
  struct Case {
    const char* label;
    Bytes blob;
    bool present = true;
  };
  Bytes first = good, second = good, third = good;
  first[0] = 'j';
  second[1] = 'V';
  third[2] = 'R';
  const Case cases[] = {
      {"first byte", first},       {"second byte", second},
      {"third byte", third},       {"length 0", {}},
      {"length 1", {'J'}},         {"length 2", {'J', 'U'}},
      {"never packed", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start_over();
    fake::world().blob = c.blob;
    fake::world().blob_present = c.present;
    expect_fatal([] { payload::payload_open(reader, sys::attached_payload()); },
                 diagnostics::msg_no_attached_data);
    EXPECT_EQ(fake::world().count("malloc"), 0);
  }
}

TEST_F(Reader, OutputBufferNotAllocatableIsTheMemoryError) {
  fake::world().blob = blob_builder::blob(blob_builder::frame(bytes("abc")));
  fake::world().fail("malloc", 1);
  expect_fatal([] { payload::payload_open(reader, sys::attached_payload()); },
               diagnostics::msg_no_memory);
  EXPECT_EQ(fake::world().count_call("malloc 131072"), 1);
}

TEST_F(Reader, WindowOf2To27DecodesAnd2To28IsTheDecoderError) {
  fake::world().blob = blob_builder::blob(blob_builder::frame(bytes("abc"), 27));
  payload::payload_open(reader, sys::attached_payload());
  EXPECT_EQ(read(3), bytes("abc"));
  payload::payload_close(reader);

  start_over();
  fake::world().blob = blob_builder::blob(blob_builder::frame(bytes("abc"), 28));
  payload::payload_open(reader, sys::attached_payload());
  expect_fatal([this] { read(1); }, diagnostics::msg_decode_failed);
}

// Each of these ends with the decoder error rather than hanging or reading past the blob.
TEST_F(Reader, DamagedOrShortFramesAreTheDecoderError) {
  const Bytes content = bytes(blob_builder::noise(5000));
  const Bytes whole = blob_builder::frame(content);
  struct Case {
    const char* label;
    Bytes blob;
    size_t wanted;
  };
  Bytes cut_in_block(payload::blob_magic, payload::blob_magic + 3);
  cut_in_block.insert(cut_in_block.end(), whole.begin(), whole.begin() + whole.size() / 2);
  Bytes corrupt = blob_builder::blob(whole);
  corrupt[3] ^= 0xFF;  // the frame's magic number
  const Case cases[] = {
      // The blob ends inside a block: the input runs out with nothing pending.
      {"cut inside a block", cut_in_block, content.size()},
      // A whole frame, and more wanted than it holds: the decoder meets the zero bytes.
      {"stream shorter than wanted", blob_builder::blob(whole), content.size() + 1},
      {"not a frame", corrupt, 1},
      {"magic only", Bytes(payload::blob_magic, payload::blob_magic + 3), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start_over();
    fake::world().blob = c.blob;
    payload::payload_open(reader, sys::attached_payload());
    Bytes sink(c.wanted);
    expect_fatal([&] { payload::payload_read(reader, sink.data(), sink.size()); },
                 diagnostics::msg_decode_failed);
  }
}

}  // namespace

// After the whole stream has been read: the frame must end right there, with exactly the
// blob's zero bytes and trailer after it. The blob's layout decides where the frame ends,
// and a frame that ends elsewhere was changed on the way.
TEST_F(Reader, TheFrameEndsWhereTheStreamDoesAndOnlyTheBlobsTailFollows) {
  using blob_builder::Checksum;
  const Bytes stream = bytes(blob_builder::noise(200000));  // two blocks and more
  const Bytes packed = blob_builder::frame(stream);
  const auto blob_with = [](Bytes frame, size_t extra, size_t cut) {
    frame.resize(frame.size() - cut);
    frame.insert(frame.end(), extra, 0);
    return blob_builder::blob(frame);
  };
  Bytes short_tail = blob_builder::blob(packed);
  short_tail.pop_back();
  Bytes changed_checksum = blob_builder::blob(packed);
  changed_checksum[changed_checksum.size() - payload::blob_tail_size - 1] ^= 0x80;
  struct Case {
    const char* label;
    Bytes blob;
    bool ends_there;
  };
  const Case cases[] = {
      {"as packed", blob_builder::blob(packed), true},
      {"an earlier packer's frame, without a checksum",
       blob_builder::blob(
           blob_builder::frame(stream, payload::frame_window_log, Checksum::without)),
       true},
      {"a changed checksum", changed_checksum, false},
      // The zero bytes begin no frame: what is missing of the checksum is made up from them.
      {"the checksum cut by a byte", blob_with(packed, 0, 1), false},
      {"a byte between the frame and the tail", blob_with(packed, 1, 0), false},
      {"a tail a byte short", short_tail, false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start_over();
    fake::world().blob = c.blob;
    payload::payload_open(reader, sys::attached_payload());
    // A step that decodes the last block may go on to the checksum at once, and end the
    // process with the decoder's message: the damage is found either way.
    bool read_whole = false;
    bool ends_there = false;
    try {
      read_whole = read(stream.size()) == stream;
      ends_there = payload::payload_read_to_end(reader);
    } catch (const fake::Ended& ended) {
      EXPECT_EQ(ended.code, 2);
    }
    EXPECT_EQ(read_whole && ends_there, c.ends_there);
    if (!read_whole)
      EXPECT_EQ(fake::world().out, std::string(diagnostics::msg_decode_failed) + "\n");
  }
}
