/*
 * Implements the UUID helpers and the challenge-response HMAC. The constructor hashes the secret
 * with SHA-256, keys one HMAC-SHA256 context with that digest and wipes the digest from the stack.
 * answer() duplicates that keyed context for each challenge, so the template is never advanced,
 * and hex-encodes the tag with toHex(). validate() recomputes the answer and compares it in
 * constant time.
 */
#include "tunnel/Authenticator.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "kernel/OpenSslHandles.h"
#include "kernel/PercentDecoding.h"

namespace qbm::tunnel {

// Kept behind a pointer so the header needs no OpenSSL types; a move transfers only this pointer.
struct Authenticator::MacState {
  kernel::MacCtxPtr keyed;
};

Uuid parseUuid(std::string_view text) {
  // The prefix is stripped before the braces, so "urn:uuid:{...}" is also accepted.
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Dashes must sit exactly at 8, 13, 18 and 23 and nowhere else; the other 32 characters are
      // collected as digits.
      const bool dashPosition = i == 8 || i == 13 || i == 18 || i == 23;
      if (dashPosition != (text[i] == '-')) throw std::invalid_argument("badly formed UUID string");
      if (!dashPosition) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    // The 32-character form is taken whole; its hex validity is checked by the same loop below.
    digits.assign(text);
  } else {
    throw std::invalid_argument("badly formed UUID string");
  }
  Uuid uuid{};
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const int hi = kernel::hexDigitValue(digits[2 * i]);
    const int lo = kernel::hexDigitValue(digits[2 * i + 1]);
    // A negative value marks a character that is not a hex digit.
    if (hi < 0 || lo < 0) throw std::invalid_argument("badly formed UUID string");
    // e.g. the digits "a" and "7" give 10*16+7 = 167.
    uuid[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return uuid;
}

std::string formatUuid(const Uuid& uuid) {
  const std::string hex = toHex(uuid);
  // The 32 hex digits are split 8-4-4-4-12; substr(20) takes the last 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

Uuid randomUuid() {
  Uuid uuid{};
  // RAND_bytes returns 1 only on success; any other result throws rather than yielding a
  // predictable UUID.
  if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // RFC 4122 version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: the byte 0x3c yields "3c".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

Authenticator::Authenticator(std::string_view secret) : state_(std::make_unique<MacState>()) {
  unsigned char key[EVP_MAX_MD_SIZE];
  unsigned int keyLength = 0;
  // The HMAC key is the 32-byte SHA-256 of the secret, not the secret itself; an empty secret
  // still yields a full-length key.
  if (EVP_Digest(secret.data(), secret.size(), key, &keyLength, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  kernel::MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) throw std::runtime_error("HMAC is not available");
  state_->keyed.reset(EVP_MAC_CTX_new(mac.get()));
  // A writable buffer, because OSSL_PARAM_construct_utf8_string takes char*; the length 0 lets
  // OpenSSL measure the string itself.
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                         OSSL_PARAM_construct_end()};
  // A null context from EVP_MAC_CTX_new is folded into the same failure as a failed init.
  const bool ok = state_->keyed && EVP_MAC_init(state_->keyed.get(), key, keyLength, params) == 1;
  // Wiped before the success check, so the derived key is cleared on both the success and the
  // throwing path.
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) throw std::runtime_error("HMAC-SHA256 initialisation failed");
}

Authenticator::~Authenticator() = default;
Authenticator::Authenticator(Authenticator&&) noexcept = default;
Authenticator& Authenticator::operator=(Authenticator&&) noexcept = default;

std::string Authenticator::answer(const Uuid& challenge) const {
  // Duplicating leaves the keyed template untouched, so concurrent const calls never share a
  // running context.
  kernel::MacCtxPtr ctx(EVP_MAC_CTX_dup(state_->keyed.get()));
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t outLength = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), challenge.data(), challenge.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &outLength, sizeof(out)) != 1) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  // For SHA-256 outLength is 32, giving 64 hex characters.
  return toHex(std::span<const std::uint8_t>(out, outLength));
}

bool Authenticator::validate(const Uuid& challenge, std::string_view answerText) const {
  const std::string expected = answer(challenge);
  // Length is checked first because CRYPTO_memcmp compares equal-sized buffers; the expected
  // length is fixed, so this reveals nothing about the content.
  if (answerText.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), answerText.data(), expected.size()) == 0;
}

}  // namespace qbm::tunnel
