#pragma once
// The process's DTLS identity: a P-256 key and a self-signed certificate (valid from one day ago
// for 30 days), made once per process; peers pin it through the SDP fingerprint.
//
// Thread-safety: `get` is thread-safe; the object is immutable afterwards.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "kernel/OpenSslHandles.h"

namespace qbm::rtc {

class Certificate {
 public:
  static const Certificate& get();

  EVP_PKEY* key() const { return key_.get(); }
  X509* certificate() const { return cert_.get(); }
  // SHA-256 of the DER certificate: upper-case hex pairs joined by ':'.
  const std::string& fingerprint() const { return fingerprint_; }

  static std::string fingerprintOf(X509* certificate);

 private:
  Certificate();
  kernel::PkeyPtr key_;
  kernel::X509Ptr cert_;
  std::string fingerprint_;
};

}  // namespace qbm::rtc
