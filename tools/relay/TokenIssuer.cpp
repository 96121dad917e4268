/*
 * Issues and checks compact tunnel tokens. issue builds a payload from a version prefix, an expiry
 * in Unix seconds and a random nonce, then appends sign's HMAC-SHA256 of that payload, encoded as
 * base64url without padding. verify recomputes the signature over everything before the last dot
 * and compares it in constant time; only when it matches does it parse the expiry. The key comes
 * from the caller or from the random source, and no member writes it after construction.
 */
#include "tools/relay/TokenIssuer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>

#include "tunnel/Authenticator.h"

namespace qbm::relay {

TokenIssuer::TokenIssuer() {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
}

std::string TokenIssuer::sign(std::string_view payload) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac,
           &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  // Each MAC byte shifts eight bits in, and one character leaves for every six bits gathered. Only
  // the low `count` bits still matter, so the high bits pushed out of the 32-bit word are
  // harmless.
  for (unsigned i = 0; i < length; ++i) {
    bits = (bits << 8) | mac[i];
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3F]);
    }
  }
  // For SHA-256's 32 bytes, 256 bits give 42 full characters with 4 bits left over. Those bits,
  // padded with zeros on the right, make a 43rd character, so signatures are always 43 characters
  // long.
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

std::string TokenIssuer::issue(std::chrono::seconds lifetime, Clock::time_point now) const {
  std::array<std::uint8_t, 8> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  const auto expiry =
      std::chrono::duration_cast<std::chrono::seconds>((now + lifetime).time_since_epoch()).count();
  const std::string payload = "1." + std::to_string(expiry) + "." + tunnel::toHex(nonce);
  return payload + "." + sign(payload);
}

bool TokenIssuer::verify(std::string_view token, Clock::time_point now) const {
  const auto lastDot = token.rfind('.');
  // lastDot < 2 means the only dot found is the one in the "1." prefix, so there would be no
  // payload before the signature.
  if (!token.starts_with("1.") || lastDot == std::string_view::npos || lastDot < 2) return false;
  const std::string_view payload = token.substr(0, lastDot);
  const std::string expected = sign(payload);
  const std::string_view given = token.substr(lastDot + 1);
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return false;
  }
  // This point is reached only after the signature matched, so the payload was made by issue with
  // this key.
  const std::string_view rest = payload.substr(2);
  long long expiry = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), expiry);
  if (ec != std::errc{} || end == rest.data() || *end != '.') return false;
  // The expiry is exclusive: a token stops being valid at the very second it names.
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() < expiry;
}

}  // namespace qbm::relay
