#include "pack/archive/executable_writer.h"

#include "pack/archive/blob_writer.h"
#include "pack/output_file.h"

namespace pack {

constexpr mode_t executable_mode = 0755;

WrittenSizes write_executable(
    const Stub& stub, const std::string& output, const FrameOptions& options,
    const std::function<void(ByteSink&, const FrameWriter&)>& write_stream,
    const std::function<void(OutputFile&)>& before_commit,
    const std::function<void(PackedExeWriter&)>& after_blob) {
  // The stub alone may already leave no room for a payload: refused before any file exists.
  check_packed_size(stub, 0, output, true);
  OutputFile file(output);
  PackedExeWriter executable(stub, file, output);
  BlobWriter blob(executable, options);
  write_stream(blob.archive(), blob.archive());
  const uint64_t blob_length = blob.finish();
  if (after_blob) after_blob(executable);
  uint64_t file_length = executable.finish();
  if (before_commit) {
    before_commit(file);
    file_length = file.length();
  }
  file.commit(executable_mode);
  return {blob_length, file_length};
}

WrittenSizes write_executable_with_blob(const Stub& stub, const std::string& output,
                                        std::span<const uint8_t> blob) {
  check_packed_size(stub, blob.size(), output, false);
  OutputFile file(output);
  PackedExeWriter executable(stub, file, output);
  executable.write(blob);
  const uint64_t file_length = executable.finish();
  file.commit(executable_mode);
  return {blob.size(), file_length};
}

}  // namespace pack
