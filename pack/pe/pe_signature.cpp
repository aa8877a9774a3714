#include "pack/pe/pe_signature.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "pack/pack_error.h"
#include "pack/pe/pe_image.h"

namespace pack {
namespace {

// WIN_CERTIFICATE: dwLength, wRevision, wCertificateType, then the PKCS#7 SignedData.
constexpr size_t win_certificate_header = 8;
constexpr uint16_t certificate_type_pkcs_signed_data = 2;
constexpr uint32_t largest_certificate_table = 16u << 20;

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

std::optional<pe::DataDirectory> certificate_table(const RandomAccessInput& input) {
  const pe::Headers headers = pe::read_headers(input);
  if (headers.directories.size() <= pe::directory_certificate) return std::nullopt;
  const pe::DataDirectory table = headers.directories[pe::directory_certificate];
  if (table.virtual_address == 0 && table.size == 0) return std::nullopt;
  return table;
}

// The first signer's certificate subject and usage, from the first WIN_CERTIFICATE.
PeSignature describe_signer(const std::vector<uint8_t>& table) {
  PeSignature signature;
  if (table.size() <= win_certificate_header ||
      get_u16(table.data() + 6) != certificate_type_pkcs_signed_data)
    return signature;
  const uint32_t length = std::min<uint32_t>(get_u32(table.data()), uint32_t(table.size()));
  if (length <= win_certificate_header) return signature;
  const unsigned char* der = table.data() + win_certificate_header;
  std::unique_ptr<PKCS7, Pkcs7Free> pkcs7(
      d2i_PKCS7(nullptr, &der, long(length - win_certificate_header)));
  if (!pkcs7 || !PKCS7_type_is_signed(pkcs7.get())) return signature;
  STACK_OF(X509)* signers = PKCS7_get0_signers(pkcs7.get(), nullptr, 0);
  if (!signers) return signature;
  if (sk_X509_num(signers) > 0) {
    X509* signer = sk_X509_value(signers, 0);
    if (char* subject = X509_NAME_oneline(X509_get_subject_name(signer), nullptr, 0)) {
      signature.subject = subject;
      OPENSSL_free(subject);
    }
    // Code signing must be named: publishers' certificates always name it, and a
    // certificate made without the extension is a mistake worth hearing of.
    const uint32_t flags = X509_get_extension_flags(signer);
    signature.code_signing_usage =
        (flags & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN);
  }
  sk_X509_free(signers);
  return signature;
}

}  // namespace

bool is_pe_file(const RandomAccessInput& input) {
  if (input.size() < 2) return false;
  uint8_t magic[2];
  input.read_at(0, magic, 2);
  if (magic[0] != 'M' || magic[1] != 'Z') return false;
  try {
    pe::read_headers(input);
    return true;
  } catch (const PackError&) {
    return false;
  }
}

std::optional<PeSignature> read_pe_signature(const RandomAccessInput& input) {
  const auto table = certificate_table(input);
  if (!table) return std::nullopt;
  // The certificate table's "address" is a file offset, outside every section.
  if (!input.contains(table->virtual_address, table->size) ||
      table->size > largest_certificate_table)
    return PeSignature{};
  return describe_signer(input.read_vector(table->virtual_address, table->size));
}

std::optional<std::string> signature_note(const RandomAccessInput& input) {
  if (!is_pe_file(input)) return std::nullopt;
  const auto signature = read_pe_signature(input);
  if (!signature) return "unsigned";
  return "signed by " + (signature->subject.empty() ? std::string("(an unreadable signature)")
                                                    : signature->subject);
}

}  // namespace pack
