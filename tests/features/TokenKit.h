#pragma once
// Test-side minting of what the service hands a device: session tokens (claims + a 96-byte
// signature field) and vouchers by an endorsement key, made with the crypto interface.

#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <string>

#include "addons/features/SessionToken.h"
#include "e2ee/CryptoBackend.h"
#include "e2ee/CryptoInterface.h"

namespace qbm::testing {

inline std::string mintToken(const nlohmann::json& claims, std::size_t signatureBytes = 96) {
  const std::string payload = claims.dump();
  e2ee::Bytes body(payload.begin(), payload.end());
  const e2ee::Bytes signature = e2ee::secureRandomBytes(signatureBytes);
  body.insert(body.end(), signature.begin(), signature.end());
  return "v3.public." + e2ee::base64UrlEncode(body);
}

// ECDSA (SHA-256) over the 32-byte SHA-256 of token followed by the service key.
inline std::string mintVoucher(const e2ee::CryptoInterface& crypto, const std::string& token,
                               const std::string& serviceKey, const std::string& endorsementPrivate) {
  const std::string joined = token + serviceKey;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return crypto.signMessage(std::string(reinterpret_cast<const char*>(digest), sizeof digest),
                            endorsementPrivate);
}

inline nlohmann::json standardClaims(const std::string& serial = "serial-1") {
  return {{"email", "a@example.test"}, {"deviceId", "d"}, {"nonce", "n-123"},
          {"serialNumber", serial}};
}

}  // namespace qbm::testing
