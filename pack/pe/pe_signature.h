// What a PE file says of its Authenticode signature: whether it carries a certificate table
// and, when it does, who signed it. Read with OpenSSL's PKCS#7 parser; the signature itself
// is checked by osslsigncode (pack/signing.h), never here.
#pragma once

#include <optional>
#include <string>

#include "pack/byte_io.h"

namespace pack {

struct PeSignature {
  std::string subject;  // the signer's certificate subject, "/CN=..."; empty when unreadable
  bool code_signing_usage = false;  // its extended key usage allows code signing
};

// Whether `input` is a PE image at all (a DLL, an EXE, a driver: anything with a PE header).
bool is_pe_file(const RandomAccessInput& input);

// The signature of a PE image, or nothing when it has no certificate table.
std::optional<PeSignature> read_pe_signature(const RandomAccessInput& input);

// What --list says of a file: "signed by SUBJECT" or "unsigned" for a PE file, nothing for
// any other.
std::optional<std::string> signature_note(const RandomAccessInput& input);

}  // namespace pack
