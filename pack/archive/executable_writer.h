// A packed executable written in one go: the stub, the blob (compressed from an archive
// stream as it is produced, or given whole), into a temporary file that becomes the
// output, with mode 0755, only once it is complete.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "pack/archive/frame_writer.h"
#include "pack/output_file.h"
#include "pack/pe/pe_stub.h"

namespace pack {

struct WrittenSizes {
  uint64_t blob_length;
  uint64_t file_length;
};

// `write_stream` writes the archive stream into the sink it is given; `after_blob`, when
// given, may add data behind the blob and patch the stub's records (the cache's);
// `before_commit`, when given, may rewrite the finished file (to sign it) before it takes
// the output's name.
WrittenSizes write_executable(
    const Stub& stub, const std::string& output, const FrameOptions& options,
    const std::function<void(ByteSink&, const FrameWriter&)>& write_stream,
    const std::function<void(OutputFile&)>& before_commit = {},
    const std::function<void(PackedExeWriter&)>& after_blob = {});

// The blob's bytes verbatim, whatever they hold.
WrittenSizes write_executable_with_blob(const Stub& stub, const std::string& output,
                                        std::span<const uint8_t> blob);

}  // namespace pack
