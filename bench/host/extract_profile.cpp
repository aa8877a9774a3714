// onefile-extract-profile: the parent's extraction of a real payload, run against the
// in-memory system, so that callgrind can count the instructions of the reader and of the
// extraction loop apart from zstd's decoding and from the system calls.
//
//   valgrind --tool=callgrind onefile-extract-profile FRAME
//
// FRAME is the payload's Zstandard frame (bench/run leaves one beside each packed payload);
// the blob around it is rebuilt here as the packing tool writes it.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "format/payload.h"
#include "launcher/process_state.h"
#include "launcher/unpack_directory.h"
#include "paths/spec_expansion.h"
#include "payload/extraction.h"
#include "payload/reader.h"
#include "tests/fake/fake_system.h"
#include "text/wide_text.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: onefile-extract-profile FRAME\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::vector<uint8_t> frame(in ? static_cast<size_t>(in.tellg()) : 0);
  in.seekg(0);
  if (frame.empty() || !in.read(reinterpret_cast<char*>(frame.data()), frame.size())) {
    std::fprintf(stderr, "onefile-extract-profile: cannot read %s\n", argv[1]);
    return 2;
  }

  fake::reset();
  fake::World& world = fake::world();
  world.blob.assign(std::begin(payload::blob_magic), std::end(payload::blob_magic));
  world.blob.insert(world.blob.end(), frame.begin(), frame.end());
  uint64_t trailer = world.blob.size() + 3;
  world.blob.insert(world.blob.end(), 3, 0);
  for (int i = 0; i < 8; ++i) world.blob.push_back(uint8_t(trailer >> (8 * i)));
  // As deep below TEMP as a real unpack directory.
  text::copy_bounded(launcher::process_state().unpack_directory.path,
                     u"C:\\T\\onefile_4242_1767000000000000_AbCdEfGhIjK",
                     launcher::unpack_directory_capacity);

  payload::payload_open(launcher::process_state().reader, sys::attached_payload());
  launcher::mark_unpack_directory_in_use(launcher::process_state().unpack_directory);
  if (!payload::extract_archive(
          launcher::process_state().reader, launcher::process_state().extraction,
          launcher::process_state().unpack_directory.path, payload::Entries::all)) {
    std::fprintf(stderr, "extract-profile: the payload is damaged\n");
    return 1;
  }
  payload::payload_close(launcher::process_state().reader);

  uint64_t bytes = 0;
  for (const auto& [path, content] : world.files) bytes += content.size();
  std::printf("files=%zu\nbytes=%llu\ndecoding_steps=%zu\ncreate_directory=%d\n",
              world.files.size(), static_cast<unsigned long long>(bytes),
              launcher::process_state().reader.decoding_steps, world.count("CreateDirectoryW"));
  return 0;
}
