#pragma once
// Certificates for a relay without a public certificate: a local certificate authority and a
// server certificate for `<domain>` and `*.<domain>` signed by it. Clients trust the CA through
// SSL_CERT_FILE (or curl --cacert).
//
// Files in the directory: ca.pem (the CA certificate), ca-key.pem, server.pem (server
// certificate followed by the CA) and server-key.pem; keys are written with mode 0600. Existing
// files are reused; the server certificate is renewed when it does not cover the domain or is
// about to expire. Free functions; not safe against another process writing the same directory.

#include <filesystem>
#include <string>

namespace qbm::relay {

struct CertificateFiles {
  std::filesystem::path certificateChain;  // server certificate, then the CA
  std::filesystem::path privateKey;
  std::filesystem::path caCertificate;
};

CertificateFiles ensureDevCa(const std::filesystem::path& directory, const std::string& domain);

}  // namespace qbm::relay
