#include "pack/signing.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "pack/app/directory_tree.h"
#include "pack/archive/blob_reader.h"
#include "pack/archive/packed_exe.h"
#include "pack/pack_error.h"
#include "pack/pe/pe_signature.h"
#include "pack/progress.h"
#include "pack/utf.h"

extern char** environ;

namespace pack {
namespace {

constexpr char tool_name[] = "onefile-pack";
constexpr char signer_program[] = "osslsigncode";
// The child's descriptor that holds the password's pipe; osslsigncode reads it as the file
// /dev/fd/3. Our own ends of the pipes sit far above it (high_cloexec), so that no dup2 into
// the child lands on one of them.
constexpr int password_fd = 3;
constexpr size_t largest_password = 4096;

struct Finished {
  int status;          // the exit status, or 128 + the signal
  std::string output;  // standard output and standard error, interleaved
};

std::optional<std::string> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const size_t colon = rest.find(':');
    std::string directory(rest.substr(0, colon));
    if (directory.empty()) directory = ".";
    const std::string candidate = directory + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

int high_cloexec(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// Runs `argv` with no terminal to ask on (a key whose password is wrong must fail, not
// prompt), standard input from /dev/null and `password`, when given, readable from
// descriptor 3.
Finished run_program(const std::vector<std::string>& argv,
                     const std::optional<std::string>& password) {
  int output[2], secret[2] = {-1, -1};
  if (::pipe(output) != 0)
    throw PackError(std::string("cannot make a pipe: ") + std::strerror(errno));
  output[0] = high_cloexec(output[0]);
  output[1] = high_cloexec(output[1]);
  if (password) {
    if (::pipe(secret) != 0)
      throw PackError(std::string("cannot make a pipe: ") + std::strerror(errno));
    secret[0] = high_cloexec(secret[0]);
    secret[1] = high_cloexec(secret[1]);
    // The pipe holds a page or more, far more than largest_password: written whole here.
    const ssize_t n = ::write(secret[1], password->data(), password->size());
    ::close(secret[1]);
    if (n != ssize_t(password->size())) {
      ::close(secret[0]);
      throw PackError("cannot pass the password to " + argv[0]);
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  if (password) posix_spawn_file_actions_adddup2(&actions, secret[0], password_fd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(output[1]);
  if (password) ::close(secret[0]);
  if (spawned != 0) {
    ::close(output[0]);
    throw PackError("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
  Finished finished{0, {}};
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    finished.output.append(buffer, size_t(n));
  }
  ::close(output[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return finished;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The line of osslsigncode's output that tells why it failed: its own words ("Failed to
// parse PKCS#12 file: k.p12 (Wrong password?)"), not OpenSSL's error stack or its closing
// "Failed".
std::string reason_in(const std::string& output) {
  const std::vector<std::string> lines = lines_of(output);
  for (const std::string& line : lines)
    if (line.find(":error:") == std::string::npos &&
        (line.starts_with("Failed to ") || line.starts_with("Error") ||
         line.find("failure") != std::string::npos || line.find(" failed") != std::string::npos))
      return line;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line)
    if (*line != "Failed" && line->find(":error:") == std::string::npos) return *line;
  return lines.empty() ? "no reason given" : lines.back();
}

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void copy_fd_to(int fd, const std::string& path, const std::string& shown) {
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) throw file_error(path, std::string("cannot create: ") + std::strerror(errno));
  char buffer[1 << 16];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw file_error(shown, std::string("cannot read: ") + std::strerror(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw file_error(path, std::string("cannot write: ") + std::strerror(errno));
      done += w;
    }
    offset += n;
  }
}

std::string read_password(const SigningOptions& options) {
  std::string password;
  if (options.password_variable) {
    const char* value = std::getenv(options.password_variable->c_str());
    if (!value)
      throw PackError("--sign-password-env: the variable " +
                      printable_name(*options.password_variable) + " is not set");
    password = value;
  } else if (options.password_file) {
    const std::vector<uint8_t> bytes = read_whole_file(*options.password_file, largest_password);
    password.assign(bytes.begin(), bytes.end());
    // The first line is the password, as osslsigncode's own -readpass reads it.
    password = password.substr(0, password.find('\n'));
    if (password.ends_with('\r')) password.pop_back();
  }
  return password;
}

void check_readable(const std::optional<std::string>& file, const char* what) {
  if (!file || file->starts_with("pkcs11:")) return;
  if (::access(file->c_str(), R_OK) != 0)
    throw file_error(*file, std::string("cannot read the ") + what + ": " + std::strerror(errno));
}

// The signing time written into each signature: without a time stamp it is only a claim,
// and a clock reading would make every build's bytes differ. SOURCE_DATE_EPOCH sets it as
// for any reproducible build; otherwise it is the start of 1980, the fixed time archive
// formats use for "no time".
std::string signing_time() {
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    const std::string text = epoch;
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return text;
  }
  return "315532800";
}

}  // namespace

// A directory only this user can enter (mkdtemp makes it 0700), removed with what is in it.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    const char* temp = std::getenv("TMPDIR");
    std::string pattern = std::string(temp && *temp ? temp : "/tmp") + "/onefile-sign-XXXXXX";
    if (!::mkdtemp(pattern.data()))
      throw PackError("cannot make a directory for signing in " + printable_name(pattern) + ": " +
                      std::strerror(errno));
    path = pattern;
  }
  ~PrivateDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  std::string path;
};

namespace {

// What osslsigncode's verify says of one file, in a few words; nothing when it verifies.
std::optional<std::string> verify_file(const std::string& osslsigncode, const std::string& path,
                                       const std::optional<std::string>& ca_file) {
  std::vector<std::string> argv = {osslsigncode, "verify", "-in", path};
  if (ca_file) argv.insert(argv.end(), {"-CAfile", *ca_file});
  const Finished done = run_program(argv, std::nullopt);
  if (done.status == 0) return std::nullopt;
  if (done.output.find("No signature found") != std::string::npos) return "unsigned";
  if (done.output.find("MISMATCH") != std::string::npos)
    return "changed after it was signed (its digest does not match the signature)";
  for (const std::string& line : lines_of(done.output))
    if (line.find("Error: ") != std::string::npos)
      return "its signer is not trusted (" + line.substr(line.find("Error: ") + 7) +
             "); name the certificate to trust with --ca";
  return "does not verify: " + reason_in(done.output);
}

}  // namespace

bool take_signing_option(const std::string& option, const std::function<std::string()>& value,
                         SigningOptions& options) {
  if (option == "--sign") {
    options.sign = true;
    return true;
  }
  std::optional<std::string>* target = nullptr;
  if (option == "--sign-pkcs12")
    target = &options.pkcs12;
  else if (option == "--sign-cert")
    target = &options.certificate;
  else if (option == "--sign-key")
    target = &options.key;
  else if (option == "--sign-pkcs11-module")
    target = &options.pkcs11_module;
  else if (option == "--sign-command")
    target = &options.command;
  else if (option == "--sign-password-file")
    target = &options.password_file;
  else if (option == "--sign-password-env")
    target = &options.password_variable;
  else if (option == "--timestamp")
    target = &options.timestamp_url;
  else
    return false;
  *target = value();
  if (target->value().empty()) throw PackError(option + " wants a value that is not empty");
  return true;
}

void check_signing_options(const SigningOptions& o) {
  if (!o.sign) {
    if (o.any_key_option()) throw PackError("the signing options apply only with --sign");
    return;
  }
  const int ways = int(bool(o.pkcs12)) + int(o.key || o.certificate) + int(bool(o.command));
  if (ways != 1)
    throw PackError(
        "--sign wants one key: --sign-pkcs12 FILE, --sign-cert and --sign-key (with "
        "--sign-pkcs11-module for a token), or --sign-command");
  if ((o.key || o.certificate) && !(o.key && o.certificate))
    throw PackError("--sign-cert and --sign-key go together");
  if (o.pkcs11_module && !o.key)
    throw PackError("--sign-pkcs11-module wants --sign-key and --sign-cert");
  if (o.password_file && o.password_variable)
    throw PackError("--sign-password-file and --sign-password-env exclude each other");
  if (o.command && (o.password_file || o.password_variable || o.timestamp_url))
    throw PackError("--sign-command signs on its own: no password or --timestamp with it");
  if (o.command && o.command->find("{file}") == std::string::npos)
    throw PackError("--sign-command wants {file} where the file to sign goes");
}

Signer::Signer(const SigningOptions& options, std::ostream& err) : options_(options), err_(err) {
  if (!options.command) {
    const auto found = find_on_path(signer_program);
    if (!found)
      throw PackError(std::string("--sign needs ") + signer_program +
                      ", which is not on PATH (Debian: apt install osslsigncode)");
    osslsigncode_ = *found;
    check_readable(options.pkcs12, "PKCS#12 file");
    check_readable(options.certificate, "certificate");
    check_readable(options.key, "key");
    check_readable(options.pkcs11_module, "PKCS#11 module");
    password_ = read_password(options);
  }
  directory_ = std::make_unique<PrivateDirectory>();
}

Signer::~Signer() = default;

std::optional<std::string> Signer::sign_copy_if_unsigned(int fd, const std::string& shown) {
  const int probe_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (probe_fd < 0) throw file_error(shown, std::string("cannot read: ") + std::strerror(errno));
  const FileInput probe(probe_fd, shown);
  // A file signed already keeps its signature: a vendor's DLL stays the vendor's.
  if (!is_pe_file(probe) || read_pe_signature(probe)) return std::nullopt;
  return sign_copy(fd, shown);
}

std::string Signer::sign_file(const std::string& path, const std::string& shown) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw file_error(shown, std::string("cannot read: ") + std::strerror(errno));
  return sign_copy(fd.get(), shown);
}

std::string Signer::sign_copy(int fd, const std::string& shown) {
  const std::string base = directory_->path + "/" + std::to_string(count_ + 1);
  const std::string unsigned_copy = base + ".in";
  const std::string signed_copy = base + ".signed";
  copy_fd_to(fd, unsigned_copy, shown);
  run_signer(unsigned_copy, signed_copy, shown);
  std::filesystem::remove(unsigned_copy);
  check_signed(signed_copy, shown);
  ++count_;
  return signed_copy;
}

void Signer::run_signer(const std::string& in, const std::string& out, const std::string& shown) {
  if (options_.command) {
    std::filesystem::copy_file(in, out);
    std::string command = *options_.command;
    for (size_t at; (at = command.find("{file}")) != std::string::npos;)
      command.replace(at, 6, shell_quoted(out));
    const Finished done = run_program({"/bin/sh", "-c", command}, std::nullopt);
    if (done.status != 0)
      throw file_error(shown, "--sign-command failed (exit status " + std::to_string(done.status) +
                                  "): " + reason_in(done.output));
    return;
  }
  std::vector<std::string> argv = {osslsigncode_, "sign"};
  if (options_.pkcs12) {
    argv.insert(argv.end(), {"-pkcs12", *options_.pkcs12});
  } else {
    if (options_.pkcs11_module) argv.insert(argv.end(), {"-pkcs11module", *options_.pkcs11_module});
    if (options_.pkcs11_module && options_.certificate->starts_with("pkcs11:"))
      argv.insert(argv.end(), {"-pkcs11cert", *options_.certificate});
    else
      argv.insert(argv.end(), {"-certs", *options_.certificate});
    argv.insert(argv.end(), {"-key", *options_.key});
  }
  const bool has_password = options_.password_file || options_.password_variable;
  if (has_password)
    argv.insert(argv.end(), {"-readpass", "/dev/fd/" + std::to_string(password_fd)});
  argv.insert(argv.end(), {"-h", "sha256"});
  if (options_.timestamp_url)
    argv.insert(argv.end(), {"-ts", *options_.timestamp_url});
  else
    argv.insert(argv.end(), {"-time", signing_time()});
  argv.insert(argv.end(), {"-in", in, "-out", out});
  const Finished done =
      run_program(argv, has_password ? std::optional<std::string>(password_) : std::nullopt);
  if (done.status != 0)
    throw file_error(shown,
                     std::string(signer_program) + " could not sign it: " + reason_in(done.output));
}

void Signer::check_signed(const std::string& path, const std::string& shown) {
  FileInput result(path, shown);
  const auto signature = read_pe_signature(result);
  if (!signature) throw file_error(shown, "the signer left it unsigned");
  if (!usage_checked_ && !signature->code_signing_usage)
    err_ << tool_name << ": warning: the signing certificate "
         << printable_name(signature->subject.empty() ? "(unreadable)" : signature->subject)
         << " does not name code signing in its extended key usage; Windows will not "
            "trust its signatures\n";
  usage_checked_ = true;
}

}  // namespace pack

namespace pack {

int verify_packed_executable(const std::string& path, const std::optional<std::string>& ca_file,
                             std::ostream& out, std::ostream& err) {
  const auto osslsigncode = find_on_path(signer_program);
  if (!osslsigncode)
    throw PackError(std::string("--verify needs ") + signer_program +
                    ", which is not on PATH (Debian: apt install osslsigncode)");
  FileInput executable(path);
  const BlobLocation blob = locate_blob(executable);
  int checked = 0, failed = 0;
  auto report = [&](const std::string& name, const std::optional<std::string>& problem,
                    const std::optional<PeSignature>& signature) {
    ++checked;
    if (problem) ++failed;
    out << printable_name(name) << ": "
        << (problem ? *problem
                    : "ok, signed by " + printable_name(signature ? signature->subject : ""))
        << '\n';
  };
  report(path, verify_file(*osslsigncode, path, ca_file), read_pe_signature(executable));

  PrivateDirectory directory;
  BlobReader reader(executable, blob.offset, blob.length);
  std::u16string name;
  uint64_t size;
  for (int index = 0; reader.next_entry(name, size); ++index) {
    // Only what starts as a PE file is read whole; the rest is skipped unread.
    uint8_t magic[2] = {};
    size_t got = 0;
    while (got < 2)
      if (const size_t n = reader.read_content(magic + got, 2 - got))
        got += n;
      else
        break;
    if (got < 2 || magic[0] != 'M' || magic[1] != 'Z') continue;
    std::vector<uint8_t> content(magic, magic + 2);
    uint8_t chunk[1 << 16];
    while (const size_t n = reader.read_content(chunk, sizeof chunk))
      content.insert(content.end(), chunk, chunk + n);
    const std::string shown = path + ": " + utf16_to_utf8(name).value_or("(an invalid name)");
    const MemoryInput entry(content, shown);
    if (!is_pe_file(entry)) continue;
    const auto signature = read_pe_signature(entry);
    if (!signature) {
      report(shown, "unsigned", signature);
      continue;
    }
    const std::string copy = directory.path + "/" + std::to_string(index) + ".entry";
    {
      UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd.get() < 0 ||
          ::write(fd.get(), content.data(), content.size()) != ssize_t(content.size()))
        throw file_error(copy, std::string("cannot write: ") + std::strerror(errno));
    }
    report(shown, verify_file(*osslsigncode, copy, ca_file), signature);
  }
  if (failed == 0) return 0;
  err << tool_name << ": " << printable_name(path) << ": " << failed << " of "
      << count_of(uint64_t(checked), "file", "files") << " fail verification\n";
  return 2;
}

}  // namespace pack
