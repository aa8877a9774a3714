// Authenticode signatures through Debian's osslsigncode: the options that name a key, a
// signer that signs copies of files in a private directory of its own, and the check of a
// packed executable's signatures. The key's password travels to osslsigncode through a
// pipe, never through a command line, a message or a file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "pack/byte_io.h"

namespace pack {

class PrivateDirectory;

struct SigningOptions {
  bool sign = false;
  std::optional<std::string> pkcs12;         // a PKCS#12 file with certificate and key
  std::optional<std::string> certificate;    // a PEM file, or a PKCS#11 URI with a module
  std::optional<std::string> key;            // a PEM file, or a PKCS#11 URI with a module
  std::optional<std::string> pkcs11_module;  // the token's PKCS#11 library
  std::optional<std::string> command;        // signs "{file}" in place, for a signing service
  std::optional<std::string> password_file;
  std::optional<std::string> password_variable;
  std::optional<std::string> timestamp_url;  // an RFC 3161 time-stamp authority

  bool any_key_option() const {
    return pkcs12 || certificate || key || pkcs11_module || command || password_file ||
           password_variable || timestamp_url;
  }
};

// Takes `option` with the value `value()` gives when it is one of the signing options and
// returns true.
bool take_signing_option(const std::string& option, const std::function<std::string()>& value,
                         SigningOptions& options);

// A PackError when the options do not name exactly one key or mix what does not go together.
void check_signing_options(const SigningOptions& options);

class Signer {
 public:
  // Finds osslsigncode, checks that the key's files can be read and reads the password:
  // everything that can fail before a file is signed. Notes go to `err`.
  Signer(const SigningOptions& options, std::ostream& err);
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // A signed copy of the file open at `fd` (shown as `shown`), in the signer's directory;
  // its path. A PackError naming `shown` with the signer's reason when it fails.
  std::string sign_copy(int fd, const std::string& shown);
  // The same for a PE file that carries no signature yet; nothing for any other file.
  std::optional<std::string> sign_copy_if_unsigned(int fd, const std::string& shown);
  // A signed copy of the file at `path`.
  std::string sign_file(const std::string& path, const std::string& shown);

  int signed_count() const { return count_; }

 private:
  void run_signer(const std::string& in, const std::string& out, const std::string& shown);
  void check_signed(const std::string& path, const std::string& shown);

  const SigningOptions& options_;
  std::ostream& err_;
  std::string osslsigncode_;
  std::string password_;
  std::unique_ptr<PrivateDirectory> directory_;
  int count_ = 0;
  bool usage_checked_ = false;
};

// `--verify`: checks the executable's own signature and that of every signed PE entry with
// osslsigncode, trusting the certificates of `ca_file` (default: the system's), and reports
// each on `out`, the unsigned ones too. 0 when every one verifies, 2 otherwise.
int verify_packed_executable(const std::string& path, const std::optional<std::string>& ca_file,
                             std::ostream& out, std::ostream& err);

}  // namespace pack
