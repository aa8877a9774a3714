// onefile-write-test-exe makes what the packer refuses; each mode must put exactly the
// bytes asked for where the launcher will look.
#include <gtest/gtest.h>

#include <sstream>

#include "pack/archive/archive_writer.h"
#include "pack/archive/blob_reader.h"
#include "pack/archive/packed_exe.h"
#include "pack/pack_tool.h"
#include "pe_builder.h"
#include "temp_dir.h"
#include "tests/writer/test_exe_writer.h"

namespace pack {
namespace {

using testing::TempDir;

int run_writer(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::ostringstream out, errors;
  const int code = run_test_exe_writer(args, {out, errors, false, "onefile-write-test-exe"});
  if (err) *err = errors.str();
  return code;
}

std::vector<uint8_t> blob_of(const std::string& executable) {
  const auto bytes = testing::read_file(executable);
  const BlobLocation at = locate_blob(MemoryInput(bytes, executable));
  return {bytes.begin() + long(at.offset), bytes.begin() + long(at.offset + at.length)};
}

const std::vector<uint8_t> example_stream = {
    0x61, 0x00, 0x5C, 0x00, 0x62, 0x00, 0x2E, 0x00, 0x74, 0x00, 0x78, 0x00, 0x74, 0x00, 0x00,
    0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x79, 0x7A, 0x00, 0x00};

TEST(TestExeWriter, RawBlobGoesInVerbatim) {
  TempDir dir;
  const std::string stub = dir.write("stub.exe", testing::build_stub());
  const std::vector<uint8_t> garbage = {'J', 'U', 'X', 1, 2, 3};
  const std::string blob = dir.write("blob", garbage);
  ASSERT_EQ(run_writer({"--stub", stub, "-o", dir / "out.exe", "--raw-blob", blob}), 0);
  EXPECT_EQ(blob_of(dir / "out.exe"), garbage);
}

TEST(TestExeWriter, ArchiveStreamAndMakeBlobCompressTheStreamAsItIs) {
  TempDir dir;
  const std::string stub = dir.write("stub.exe", testing::build_stub());
  const std::string stream = dir.write("stream", example_stream);
  ASSERT_EQ(run_writer({"--stub", stub, "-o", dir / "out.exe", "--archive-stream", stream}), 0);
  ASSERT_EQ(run_writer({"--make-blob", stream, "-o", dir / "blob"}), 0);
  const auto blob = testing::read_file(dir / "blob");
  EXPECT_EQ(blob_of(dir / "out.exe"), blob);
  EXPECT_EQ(blob[3 + 5], 0x88);
  EXPECT_EQ(read_blob_entries(blob),
            (std::vector<ArchiveEntry>{{u"a\\b.txt", {0x78, 0x79, 0x7A}}}));

  ASSERT_EQ(run_writer({"--make-blob", stream, "-o", dir / "wide", "--window-log", "28"}), 0);
  EXPECT_EQ(testing::read_file(dir / "wide")[3 + 5], 0x90) << "a 2^28-byte window";
}

TEST(TestExeWriter, FirstPutsTheNamedFileFirstWithoutChecks) {
  TempDir dir;
  const std::string stub = dir.write("stub.exe", testing::build_stub());
  dir.write("app/a.txt", "a");
  dir.write("app/sub/CON", "not a DLL, and a device name");
  ASSERT_EQ(run_writer({"--stub", stub, "-o", dir / "out.exe", "--first", "sub/CON", dir / "app"}),
            0);
  const auto entries = read_blob_entries(blob_of(dir / "out.exe"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, u"sub\\CON");
  EXPECT_EQ(entries[1].name, u"a.txt");
}

TEST(TestExeWriter, RefusesIncompleteCommandLines) {
  TempDir dir;
  std::string err;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{},
                                             {"-o", dir / "x.exe", "--raw-blob", "b"},
                                             {"--make-blob", "s"},
                                             {"--window-log", "99"}}) {
    EXPECT_EQ(run_writer(args, &err), 2);
    EXPECT_TRUE(err.starts_with("onefile-write-test-exe: ")) << err;
  }
  EXPECT_EQ(run_writer({"--help"}), 0);
}

}  // namespace
}  // namespace pack
