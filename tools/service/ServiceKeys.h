#pragma once
// The service's long-lived keys: its P-384 signing key (session tokens; its public half is what
// `api/server/key` answers), the endorsement key pair (vouchers; clients hold the public half)
// and the 32-byte tunnel-token key that the relay signs tunnel tokens with.
//
// Made once, on the first start, and kept: in files of the data directory (mode 0600, each
// written to a temporary file and linked into place, so a reader never sees half a key and two
// relays starting together keep one key), or in the shared database when several relays serve
// one system. Values only; never logged.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qbm::service {

class Storage;

struct ServiceKeys {
  std::string signingKeyPem;         // PKCS#8 PEM
  std::string signingPublicKey;      // Base64 DER SubjectPublicKeyInfo
  std::string endorsementKeyPem;     // PKCS#8 PEM
  std::string endorsementPublicKey;  // Base64 DER SubjectPublicKeyInfo
  std::array<std::uint8_t, 32> tunnelTokenKey{};
  // Signing keys that rotations replaced, newest first (PEM): a device that still encrypts to
  // one of them is told that the key changed rather than that its request is malformed.
  std::vector<std::string> retiredSigningKeysPem;
};

// Files in `directory`: signing-key.pem, endorsement-key.pem, tunnel-token.key (Base64) and,
// after a rotation, retired-signing-keys.pem.
ServiceKeys loadOrCreateKeys(const std::filesystem::path& directory);
// The same three values as secrets in the database.
ServiceKeys loadOrCreateKeys(Storage& storage);

// Replaces the signing key with a new one and keeps the old one among the retired keys (the
// newest kMaxRetiredKeys). Relays read their keys at start, so running ones are restarted after.
inline constexpr std::size_t kMaxRetiredKeys = 4;
void rotateSigningKey(const std::filesystem::path& directory);
void rotateSigningKey(Storage& storage);

}  // namespace qbm::service
