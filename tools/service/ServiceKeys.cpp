/*
 * Loads the service's signing key, endorsement key, tunnel-token key and retired signing keys,
 * creating whichever is absent, from either a key directory or the Storage secrets, and assembles
 * them into ServiceKeys together with their derived public keys. Rotation moves the current
 * signing key to the front of the retired list and only then writes a new one, keeping at most
 * kMaxRetiredKeys retired keys.
 */
#include "tools/service/ServiceKeys.h"

#include <openssl/rand.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "e2ee/Bytes.h"
#include "kernel/PrivateFile.h"
#include "tools/service/ServiceCrypto.h"
#include "tools/service/Storage.h"

namespace qbm::service {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRetiredFile = "retired-signing-keys.pem";
constexpr const char* kRetiredSecret = "retired-signing-keys";

// A fresh 32-byte key, stored as Base64 text; decodeTokenKey later requires exactly 32 bytes back.
std::string randomTokenKey() {
  std::array<std::uint8_t, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return e2ee::base64Encode(std::span<const std::uint8_t>(key));
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The file's content; when the file is absent, `make()` is written in its place. Of two relays
// starting together the second one reads the first one's key.
std::string keepFile(const fs::path& file, const std::function<std::string()>& make) {
  if (!fs::exists(file)) kernel::createPrivateFileOnce(file, make());
  return readFile(file);
}

std::array<std::uint8_t, 32> decodeTokenKey(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  const e2ee::Bytes bytes = e2ee::base64Decode(trimmed);
  if (bytes.size() != 32) throw std::runtime_error("the tunnel-token key is not 32 bytes");
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";

std::vector<std::string> splitPems(std::string_view text) {
  std::vector<std::string> pems;
  // Each block ends at an END PRIVATE KEY marker, and text after the last marker is dropped. An
  // empty text gives an empty list.
  for (auto end = text.find(kPemEnd); end != std::string_view::npos; end = text.find(kPemEnd)) {
    std::string_view pem = text.substr(0, end + kPemEnd.size());
    // Leading blanks and line breaks between blocks are stripped; when the block is nothing but
    // whitespace, the min with npos clears it.
    pem.remove_prefix(std::min(pem.size(), pem.find_first_not_of(" \r\n")));
    pems.emplace_back(pem);
    // Each block gets a final newline, so that blocks joined by joinPems stay separate PEM blocks.
    pems.back() += '\n';
    text.remove_prefix(end + kPemEnd.size());
  }
  return pems;
}

std::string joinPems(const std::string& newest, const std::vector<std::string>& older) {
  std::string text = newest;
  // The newest key takes one of the kMaxRetiredKeys places, so at most kMaxRetiredKeys - 1 older
  // keys follow it and the oldest beyond that are dropped.
  for (std::size_t i = 0; i + 1 < kMaxRetiredKeys && i < older.size(); ++i) text += older[i];
  return text;
}

ServiceKeys assemble(std::string signing, std::string endorsement, const std::string& tokenKey,
                     const std::string& retired) {
  ServiceKeys keys;
  keys.signingPublicKey = publicKeyOfPem(signing);
  keys.endorsementPublicKey = publicKeyOfPem(endorsement);
  keys.signingKeyPem = std::move(signing);
  keys.endorsementKeyPem = std::move(endorsement);
  keys.tunnelTokenKey = decodeTokenKey(tokenKey);
  keys.retiredSigningKeysPem = splitPems(retired);
  return keys;
}

}  // namespace

ServiceKeys loadOrCreateKeys(const fs::path& directory) {
  // create_directories returns true only when it made the directory, so an existing directory
  // keeps its permissions.
  if (fs::create_directories(directory)) {
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
  }
  // Each key file is created only when missing. A missing retired file means no retired keys and
  // is never created here.
  return assemble(keepFile(directory / "signing-key.pem", generateP384KeyPem),
                  keepFile(directory / "endorsement-key.pem", generateP384KeyPem),
                  keepFile(directory / "tunnel-token.key", randomTokenKey),
                  fs::exists(directory / kRetiredFile) ? readFile(directory / kRetiredFile) : "");
}

ServiceKeys loadOrCreateKeys(Storage& storage) {
  // The candidate keys are generated on every call, before keepSecret is reached, whether or not a
  // stored value is then used.
  return assemble(storage.keepSecret("signing-key", generateP384KeyPem()),
                  storage.keepSecret("endorsement-key", generateP384KeyPem()),
                  storage.keepSecret("tunnel-token-key", randomTokenKey()),
                  storage.keepSecret(kRetiredSecret, ""));
}

void rotateSigningKey(const fs::path& directory) {
  const ServiceKeys keys = loadOrCreateKeys(directory);
  // The retired list first: a crash in between leaves the old key in both places, never lost.
  kernel::writePrivateFileAtomically(directory / kRetiredFile,
                                     joinPems(keys.signingKeyPem, keys.retiredSigningKeysPem));
  kernel::writePrivateFileAtomically(directory / "signing-key.pem", generateP384KeyPem());
}

void rotateSigningKey(Storage& storage) {
  const ServiceKeys keys = loadOrCreateKeys(storage);
  // As with the files, the retired list is written before the new signing key.
  storage.replaceSecret(kRetiredSecret, joinPems(keys.signingKeyPem, keys.retiredSigningKeysPem));
  storage.replaceSecret("signing-key", generateP384KeyPem());
}

}  // namespace qbm::service
