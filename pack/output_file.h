// An output that appears only when it is complete: the bytes go to a temporary file
// beside the destination, which commit() renames into place. Until then the destructor,
// a failure, or SIGINT/SIGTERM/SIGHUP (once remove_output_on_signals() is in force)
// removes the temporary file, so no half-made output is ever left behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pack/byte_io.h"

namespace pack {

class OutputFile : public SeekableSink {
 public:
  explicit OutputFile(const std::string& path);  // PackError naming `path` on failure
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  using ByteSink::write;
  void write(const uint8_t* data, size_t length) override;
  void write_at(uint64_t offset, const uint8_t* data, size_t length) override;
  void commit(mode_t mode);  // flushed to disk, given `mode`, renamed into place

  const std::string& temp_path() const { return temp_path_; }

 private:
  [[noreturn]] void fail(const char* what);
  void discard();

  std::string path_;
  std::string temp_path_;
  int fd_ = -1;
};

// Removes the temporary files `<path>.part-XXXXXX` that a packer ended by SIGKILL, a crash or
// a power cut left beside `path`, and returns their names. A packer holds an exclusive
// flock on its temporary file for as long as it runs, so the file of one still running is
// never touched; nor is anything but a regular file of this user by exactly that name.
std::vector<std::string> remove_stale_temporary_files(const std::string& path);

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the temporary file of the
// output being written, then end the process as the signal would have.
void remove_output_on_signals();

}  // namespace pack
