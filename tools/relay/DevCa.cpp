/*
 * Loads or creates a development certificate authority and a server certificate signed by it, both
 * as PEM files in one directory. `ensureDevCa` first reuses the CA key and certificate if they
 * parse and match, or generates and self-signs a new pair. It then reuses the server key and
 * certificate only if they still fit the domain and were issued by that CA; otherwise it issues
 * new ones. The CA step must come first, because the server certificate's issuer name, extensions
 * and signature all come from the CA. Every write goes through a temporary file and a rename, and
 * any failure throws `std::runtime_error` with a "dev CA: " prefix.
 */
#include "tools/relay/DevCa.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "kernel/Logging.h"
#include "kernel/OpenSslHandles.h"

namespace qbm::relay {

namespace fs = std::filesystem;

namespace {

// Every failure while creating material ends here and propagates out of `ensureDevCa`; nothing is
// retried.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("dev CA: " + what); }

kernel::PkeyPtr newKey() {
  // Each key, CA or server, is an EC key on the P-256 curve.
  kernel::PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  return key;
}

kernel::PkeyPtr readKey(const fs::path& path) {
  kernel::BioPtr bio(BIO_new_file(path.c_str(), "r"));
  // A missing file and unparsable PEM both give null rather than an exception, and the caller
  // treats null as "create anew".
  if (!bio) return nullptr;
  return kernel::PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

kernel::X509Ptr readCert(const fs::path& path) {
  kernel::BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  return kernel::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Writes atomically (temporary file, then rename) so a crash never leaves half a key.
void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
  // The temporary name sits beside the target, e.g. "ca-key.pem.tmp", so the rename stays within
  // one directory; `fs::rename` throws if it fails.
  const fs::path temporary = path.string() + ".tmp";
  // The mode given to `open` applies only when the file is created and is masked by the umask; the
  // `fchmod` below sets it exactly, even on a leftover temporary file.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write " + temporary.string());
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, mode);
  // The close result and the byte count are both checked before the rename, so a short write never
  // replaces the target.
  if (::close(fd) != 0 || !ok) fail("cannot write " + temporary.string());
  fs::rename(temporary, path);
}

std::string pemOf(X509* cert) {
  kernel::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("PEM encoding failed");
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the string copies the bytes before `bio` is
  // freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string pemOf(EVP_PKEY* key) {
  kernel::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("PEM encoding failed");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer in the context lets "hash" and "keyid:always" extensions read the key identifier
  // from the right certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  kernel::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("cannot add extension " + value);
}

kernel::X509Ptr newCertificate(const std::string& commonName, EVP_PKEY* publicKey, long days) {
  kernel::X509Ptr cert(X509_new());
  if (!cert) fail("out of memory");
  // Version value 2 means X.509 v3, which is needed for the extensions added later.
  X509_set_version(cert.get(), 2);
  kernel::BignumPtr serial(BN_new());
  // 120 random bits give a non-negative serial that stays under the 20-octet limit; with
  // `BN_RAND_TOP_ANY` the top bit may be zero.
  if (!serial || BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    fail("cannot draw a serial number");
  }
  // Starting validity an hour back lets clients whose clocks lag slightly accept a freshly made
  // certificate. For the server, 397 days × 86400 gives 34,300,800 seconds of validity; `days` is
  // long, so the product does not overflow int.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  // Only the subject is set here; each caller sets the issuer name itself.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qbm-relay development"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), publicKey);
  return cert;
}

bool serverCertificateFits(X509* cert, const std::string& domain) {
  if (cert == nullptr) return false;
  // For domain "relay.test" this checks "relay.test", "0.relay.test" and "1234.relay.test". The
  // last two are only covered by a `*.relay.test` entry, so an older certificate without the
  // wildcard fails.
  const std::string names[] = {domain, "0." + domain, "1234." + domain};
  for (const auto& host : names) {
    if (X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) != 1) return false;
  }
  // Renew a month before the end so a long-running relay does not start with a dying cert.
  time_t soon = time(nullptr) + 30L * 24 * 3600;
  // A 397-day certificate therefore fails this test from about day 367 on and is reissued.
  return X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0;
}

}  // namespace

// Returns the three paths whether the files were reused or rewritten; any OpenSSL or filesystem
// error throws.
CertificateFiles ensureDevCa(const fs::path& directory, const std::string& domain) {
  const auto logger = kernel::getLogger("relay");
  fs::create_directories(directory);
  const CertificateFiles files{directory / "server.pem", directory / "server-key.pem",
                               directory / "ca.pem"};
  const fs::path caKeyPath = directory / "ca-key.pem";

  kernel::PkeyPtr caKey = readKey(caKeyPath);
  kernel::X509Ptr caCert = readCert(files.caCertificate);
  // A missing or unparsable file, or a key that does not match the certificate, replaces both CA
  // files.
  if (!caKey || !caCert || X509_check_private_key(caCert.get(), caKey.get()) != 1) {
    logger->info("Creating a development CA in {}", directory.string());
    caKey = newKey();
    caCert = newCertificate("qbm-relay development CA", caKey.get(), 3650);
    // The CA is self-signed: its issuer is its own subject.
    X509_set_issuer_name(caCert.get(), X509_get_subject_name(caCert.get()));
    // pathlen:0 lets this CA sign leaf certificates only, not further CAs.
    addExtension(caCert.get(), caCert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(caCert.get(), caCert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(caCert.get(), caCert.get(), NID_subject_key_identifier, "hash");
    // `X509_sign` returns the signature size, so zero means failure.
    if (X509_sign(caCert.get(), caKey.get(), EVP_sha256()) == 0) fail("cannot sign the CA");
    writeFile(caKeyPath, pemOf(caKey.get()), 0600);
    writeFile(files.caCertificate, pemOf(caCert.get()), 0644);
    // Removing the chain makes `readCert` below return null, forcing a new server certificate; a
    // missing file is not an error here.
    fs::remove(files.certificateChain);  // issued by a CA that no longer exists
  }

  kernel::X509Ptr serverCert = readCert(files.certificateChain);
  kernel::PkeyPtr serverKey = readKey(files.privateKey);
  // Evaluation order matters: a null key stops the chain first, and `serverCertificateFits`
  // returns false for a null certificate. The later calls therefore only ever see both objects
  // present.
  const bool reusable = serverKey && serverCertificateFits(serverCert.get(), domain) &&
                        X509_check_private_key(serverCert.get(), serverKey.get()) == 1 &&
                        X509_check_issued(caCert.get(), serverCert.get()) == X509_V_OK;
  if (!reusable) {
    logger->info("Issuing a server certificate for {} and *.{}", domain, domain);
    serverKey = newKey();
    // 397 days of validity, renewed 30 days before the end by `serverCertificateFits`.
    serverCert = newCertificate(domain, serverKey.get(), 397);
    X509_set_issuer_name(serverCert.get(), X509_get_subject_name(caCert.get()));
    addExtension(serverCert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(serverCert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(serverCert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(serverCert.get(), caCert.get(), NID_subject_alt_name,
                 "DNS:" + domain + ",DNS:*." + domain);
    // "keyid:always" needs the issuer's subject key identifier, which the CA created above
    // carries; without one, `addExtension` fails.
    addExtension(serverCert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(serverCert.get(), caKey.get(), EVP_sha256()) == 0) fail("cannot sign");
    writeFile(files.privateKey, pemOf(serverKey.get()), 0600);
    // The chain holds the server PEM followed by the CA PEM, and is written after the key so it
    // never names a key not yet on disk.
    writeFile(files.certificateChain, pemOf(serverCert.get()) + pemOf(caCert.get()), 0644);
  }
  return files;
}

}  // namespace qbm::relay
