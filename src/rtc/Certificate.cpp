/*
 * Holds the process-wide DTLS identity, built lazily on the first `get()`. The constructor
 * generates a P-256 key, builds a self-signed X.509 v3 certificate with a random 64-bit serial,
 * signs it with SHA-256 and caches its fingerprint. `fingerprintOf` formats a certificate's
 * SHA-256 digest. It serves both for our own fingerprint and for comparing a peer's certificate
 * with the one pinned in its description.
 */
#include "rtc/Certificate.h"

#include <openssl/rand.h>

#include "rtc/Errors.h"

namespace qbm::rtc {

const Certificate& Certificate::get() {
  // A function-local static is built once even under concurrent first calls; if the constructor
  // throws, the exception reaches the caller and the next call tries again.
  static const Certificate instance;
  return instance;
}

std::string Certificate::fingerprintOf(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
    throw RtcError("Cannot hash certificate");
  }
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // A 32-byte SHA-256 digest gives 32 hex pairs and 31 colons, 95 characters; a byte 0xAB becomes
  // "AB".
  for (unsigned int i = 0; i < length; ++i) {
    if (i) out += ':';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

Certificate::Certificate() {
  key_.reset(EVP_EC_gen("P-256"));
  if (!key_) throw RtcError("Cannot generate DTLS key");
  cert_.reset(X509_new());
  if (!cert_) throw RtcError("Cannot create DTLS certificate");
  // The version field is zero-based, so 2 marks an X.509 v3 certificate.
  X509_set_version(cert_.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  const kernel::BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_set_negative(bn.get(), 0);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert_.get()));
  // Back-dating by 24 hours keeps the certificate valid for a peer whose clock runs up to a day
  // behind ours.
  X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert_.get(), key_.get());
  X509_NAME* name = X509_get_subject_name(cert_.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quillbeam"), -1, -1, 0);
  // Using the subject as the issuer is what makes the certificate self-signed.
  X509_set_issuer_name(cert_.get(), name);
  if (X509_sign(cert_.get(), key_.get(), EVP_sha256()) == 0) {
    throw RtcError("Cannot sign DTLS certificate");
  }
  fingerprint_ = fingerprintOf(cert_.get());
}

}  // namespace qbm::rtc
