#include "pack/archive/blob_writer.h"

#include "format/payload.h"

namespace pack {
namespace {

ByteSink& write_magic(ByteSink& out) {
  out.write(payload::blob_magic, sizeof payload::blob_magic);
  return out;
}

}  // namespace

// The magic goes out before the frame writer starts: it may emit bytes at once.
BlobWriter::BlobWriter(ByteSink& out, const FrameOptions& options)
    : out_(write_magic(out)), frame_(out, options) {}

uint64_t BlobWriter::finish() {
  frame_.finish();
  const uint64_t length = sizeof payload::blob_magic + frame_.bytes_out() + payload::blob_tail_size;
  uint8_t tail[payload::blob_tail_size] = {};
  put_u64(tail + 3, length - 8);
  out_.write(tail, sizeof tail);
  return length;
}

std::vector<uint8_t> make_blob(std::span<const uint8_t> archive_stream,
                               const FrameOptions& options) {
  MemorySink sink;
  BlobWriter blob(sink, options);
  blob.archive().write(archive_stream.data(), archive_stream.size());
  blob.finish();
  return std::move(sink.bytes);
}

}  // namespace pack
