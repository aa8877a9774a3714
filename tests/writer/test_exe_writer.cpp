// onefile-write-test-exe: builds what the packer rightly refuses, for the launcher's
// end-to-end tests: blobs given byte for byte, archive streams given as they are, frames
// with other windows, archives of any directory with any first entry.
#include <filesystem>
#include <optional>

#include "pack/archive/archive_writer.h"
#include "pack/archive/blob_writer.h"
#include "pack/archive/executable_writer.h"
#include "pack/output_file.h"
#include "pack/pack_error.h"
#include "pack/pack_tool.h"
#include "tests/writer/test_exe_writer.h"

namespace pack {
namespace {

constexpr char tool_name[] = "onefile-write-test-exe";
constexpr uint64_t input_size_limit = uint64_t(1) << 32;

constexpr char help_text[] = R"(Usage:
  onefile-write-test-exe --stub STUB -o OUT.exe --raw-blob BLOB_FILE
      BLOB_FILE's bytes, verbatim, as the payload blob of OUT.exe
  onefile-write-test-exe --stub STUB -o OUT.exe --archive-stream STREAM_FILE
      STREAM_FILE (an archive stream, taken as it is) compressed into a correct blob
  onefile-write-test-exe --make-blob STREAM_FILE -o BLOB_FILE
      only the correct blob of STREAM_FILE, for tests that damage it
  onefile-write-test-exe --stub STUB -o OUT.exe --first NAME DIR
      an archive of every regular file below DIR, NAME (relative to DIR) first and
      the others sorted by name; no checks on names or on the program DLL

Options:
  --window-log N   with --archive-stream or --make-blob: declare a window of 2^N
                   bytes (default 27) in the frame header; the launcher accepts 27
                   at most, so 28 makes a frame it must reject
  --level N        zstd level (default 9)
  -h, --help       this text

Builds executables for tests only: the packer, onefile-pack, is the tool for users.
Exit status 0, or 2 after one line naming the file and the reason.
)";

struct Options {
  std::string stub, output, raw_blob, archive_stream, make_blob, first_name, first_dir;
  FrameOptions frame{.level = 9};  // test executables favour packing speed
  bool help = false;
};

Options parse(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw PackError(arg + " wants a value");
      return args[++i];
    };
    auto number = [&](int low, int high) {
      const std::string text = value();
      size_t used = 0;
      int n = 0;
      try {
        n = std::stoi(text, &used);
      } catch (...) {
      }
      if (used == 0 || used != text.size() || n < low || n > high)
        throw PackError(arg + " wants a number from " + std::to_string(low) + " to " +
                        std::to_string(high));
      return n;
    };
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "--stub") {
      o.stub = value();
    } else if (arg == "-o") {
      o.output = value();
    } else if (arg == "--raw-blob") {
      o.raw_blob = value();
    } else if (arg == "--archive-stream") {
      o.archive_stream = value();
    } else if (arg == "--make-blob") {
      o.make_blob = value();
    } else if (arg == "--first") {
      o.first_name = value();
      o.first_dir = value();
    } else if (arg == "--window-log") {
      o.frame.window_log = number(10, 31);
    } else if (arg == "--level") {
      o.frame.level = number(1, 22);
    } else {
      throw PackError("unexpected argument " + arg + " (see --help)");
    }
  }
  o.frame.force_window_descriptor = true;
  const int modes = !o.raw_blob.empty() + !o.archive_stream.empty() + !o.make_blob.empty() +
                    !o.first_name.empty();
  if (o.help) return o;
  if (modes != 1)
    throw PackError(
        "give exactly one of --raw-blob, --archive-stream, --make-blob, --first (see --help)");
  if (o.output.empty()) throw PackError("no -o given");
  if (o.make_blob.empty() && o.stub.empty()) throw PackError("no --stub given");
  if (!o.make_blob.empty() && !o.stub.empty())
    throw PackError("--make-blob writes a blob alone and takes no --stub");
  return o;
}

// The regular files below `dir`, sorted, `first` moved to the front.
std::vector<std::filesystem::path> files_first(const std::string& dir, const std::string& first) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), dir));
  std::sort(files.begin(), files.end());
  auto at = std::find(files.begin(), files.end(), std::filesystem::path(first).lexically_normal());
  if (at == files.end()) throw file_error(dir + "/" + first, "no such file in " + dir);
  std::rotate(files.begin(), at, at + 1);
  return files;
}

void write(const Options& o) {
  if (!o.make_blob.empty()) {
    const auto stream = read_whole_file(o.make_blob, input_size_limit);
    const auto blob = make_blob(stream, o.frame);
    OutputFile file(o.output);
    file.write(blob);
    file.commit(0644);
    return;
  }
  const Stub stub = load_stub(o.stub);
  if (!o.raw_blob.empty()) {
    write_executable_with_blob(stub, o.output, read_whole_file(o.raw_blob, input_size_limit));
  } else if (!o.archive_stream.empty()) {
    const auto stream = read_whole_file(o.archive_stream, input_size_limit);
    write_executable(stub, o.output, o.frame,
                     [&](ByteSink& sink, const FrameWriter&) { sink.write(stream); });
  } else {
    const auto files = files_first(o.first_dir, o.first_name);
    write_executable(stub, o.output, o.frame, [&](ByteSink& sink, const FrameWriter&) {
      ArchiveWriter archive(sink);
      for (const auto& file : files) {
        const std::string path = (std::filesystem::path(o.first_dir) / file).string();
        archive.add_file(*archive_name_from_path(file.generic_string()), path,
                         std::filesystem::file_size(path));
      }
      archive.finish();
    });
  }
}

}  // namespace

int run_test_exe_writer(const std::vector<std::string>& args, const ToolContext& context) {
  try {
    const Options options = parse(args);
    if (options.help) {
      context.out << help_text;
      return 0;
    }
    write(options);
    return 0;
  } catch (const std::exception& error) {
    context.err << tool_name << ": " << error.what() << '\n';
  }
  return exit_failure;
}

}  // namespace pack
