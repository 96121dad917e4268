#pragma once
// Tunnel tokens: "1.<expiry unix seconds>.<nonce hex>.<HMAC-SHA256 base64url>", signed with a key
// only the relay knows. Compact on purpose: the token travels inside 256-byte frames.
//
// Owns its signing key. Thread-safety: const members may be used from several threads.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qbm::relay {

class TokenIssuer {
 public:
  using Clock = std::chrono::system_clock;
  // A fresh random key: tokens are valid for this process only.
  TokenIssuer();
  explicit TokenIssuer(const std::array<std::uint8_t, 32>& key) : key_(key) {}

  std::string issue(std::chrono::seconds lifetime, Clock::time_point now = Clock::now()) const;
  // True for a token this issuer signed that has not expired at `now`.
  bool verify(std::string_view token, Clock::time_point now = Clock::now()) const;

 private:
  std::string sign(std::string_view payload) const;
  std::array<std::uint8_t, 32> key_{};
};

}  // namespace qbm::relay
