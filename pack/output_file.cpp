#include "pack/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pack/pack_error.h"

namespace pack {
namespace {

// The temporary file a signal handler must remove; only one output is written at a time.
// Set and cleared with the signals blocked, so the handler never sees it half-written.
char pending_temp_path[PATH_MAX];
volatile sig_atomic_t pending = 0;

const int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int number) {
  if (pending) ::unlink(pending_temp_path);
  ::signal(number, SIG_DFL);
  ::raise(number);
}

// Blocks the handled signals for its lifetime.
struct SignalsBlocked {
  sigset_t previous;
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : handled_signals) sigaddset(&set, number);
    ::sigprocmask(SIG_BLOCK, &set, &previous);
  }
  ~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous, nullptr); }
};

}  // namespace

void remove_output_on_signals() {
  for (int number : handled_signals) {
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
  }
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    throw file_error(path, "is a directory");
  std::string pattern = path + ".part-XXXXXX";
  if (pattern.size() >= PATH_MAX) throw file_error(path, "path too long");
  SignalsBlocked blocked;
  // The lock tells a later run that this packer still lives. Another run may unlink the new
  // file before it is locked; a file found unlinked once locked is given up for a fresh one.
  for (;;) {
    std::string name = pattern;
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw file_error(path, std::string("cannot create: ") + std::strerror(errno));
    struct stat created;
    if (::flock(fd_, LOCK_EX) == 0 && ::fstat(fd_, &created) == 0 && created.st_nlink > 0) {
      temp_path_ = name;
      break;
    }
    ::close(fd_);
  }
  std::memcpy(pending_temp_path, temp_path_.c_str(), temp_path_.size() + 1);
  pending = 1;
}

namespace {

// Whether `name` is `base` followed by ".part-" and the six letters or digits mkostemp fills in.
bool is_temporary_name_of(const std::string& name, const std::string& base) {
  const std::string prefix = base + ".part-";
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + long(prefix.size()), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

}  // namespace

std::vector<std::string> remove_stale_temporary_files(const std::string& path) {
  const std::filesystem::path output(path);
  const std::string base = output.filename().string();
  const std::filesystem::path directory = output.has_parent_path() ? output.parent_path() : ".";
  std::vector<std::string> removed;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return removed;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!is_temporary_name_of(name, base)) continue;
    const std::string candidate = (directory / name).string();
    struct stat seen;
    if (::lstat(candidate.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_uid != ::geteuid())
      continue;
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened, again;
    // Unlinked only while locked, and only if the name still is the file that was locked.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        ::lstat(candidate.c_str(), &again) == 0 && opened.st_dev == again.st_dev &&
        opened.st_ino == again.st_ino && ::unlink(candidate.c_str()) == 0)
      removed.push_back(candidate);
    ::close(fd);
  }
  ::closedir(listing);
  std::sort(removed.begin(), removed.end());
  return removed;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (fd_ < 0) return;
  SignalsBlocked blocked;
  ::close(fd_);
  ::unlink(temp_path_.c_str());
  fd_ = -1;
  pending = 0;
}

void OutputFile::fail(const char* what) {
  const int error = errno;
  discard();
  throw file_error(path_, std::string(what) + ": " + std::strerror(error));
}

void OutputFile::write(const uint8_t* data, size_t length) {
  if (fd_ < 0) throw file_error(path_, "write after the output was closed");
  while (length > 0) {
    const ssize_t n = ::write(fd_, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write");
    data += n;
    length -= size_t(n);
  }
}

void OutputFile::write_at(uint64_t offset, const uint8_t* data, size_t length) {
  if (fd_ < 0) throw file_error(path_, "write after the output was closed");
  while (length > 0) {
    const ssize_t n = ::pwrite(fd_, data, length, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write");
    data += n;
    offset += uint64_t(n);
    length -= size_t(n);
  }
}

uint64_t OutputFile::length() const {
  struct stat info;
  return ::fstat(fd_, &info) == 0 ? uint64_t(info.st_size) : 0;
}

void OutputFile::replace_contents(const std::string& source) {
  if (fd_ < 0) throw file_error(path_, "write after the output was closed");
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw file_error(source, std::string("cannot read: ") + std::strerror(errno));
  if (::ftruncate(fd_, 0) != 0) {
    ::close(in);
    fail("cannot write");
  }
  uint8_t buffer[1 << 16];
  uint64_t offset = 0;
  while (true) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(in);
      discard();
      throw file_error(source, std::string("cannot read: ") + std::strerror(error));
    }
    if (n == 0) break;
    write_at(offset, buffer, size_t(n));
    offset += uint64_t(n);
  }
  ::close(in);
}

void OutputFile::commit(mode_t mode) {
  if (fd_ < 0) throw file_error(path_, "commit after the output was closed");
  if (::fchmod(fd_, mode) != 0) fail("cannot set its mode");
  if (::fsync(fd_) != 0) fail("cannot write");
  SignalsBlocked blocked;
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0)
    fail("cannot rename the finished file into place");
  ::close(fd_);
  fd_ = -1;
  pending = 0;
}

}  // namespace pack
