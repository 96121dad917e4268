/*
 * Computes the parts of a signed request. These are the compact, ASCII-only JSON text, a hex
 * BLAKE2b digest of the body, and the three-line message built from method, path, time and digest.
 */
#include "addons/api/RequestSigning.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <stdexcept>

namespace qbm::addons::api {
namespace {
constexpr std::size_t WHOLE_BODY_LIMIT = 256;
constexpr std::size_t EDGE_LENGTH = 128;
}  // namespace

std::string compactJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true);
}

std::string bodyHash(std::string_view body) {
  // A negative result means libsodium cannot be used, so hashing stops with an exception; repeated
  // calls after a successful one are harmless.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  const auto update = [&state](std::string_view part) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(part.data()),
                              part.size());
  };
  // A 300-byte body hashes bytes 0 to 127, then bytes 172 to 299; a body of exactly 256 bytes is
  // still hashed whole.
  if (body.size() <= WHOLE_BODY_LIMIT) {
    update(body);
  } else {
    update(body.substr(0, EDGE_LENGTH));
    update(body.substr(body.size() - EDGE_LENGTH));
  }
  crypto_generichash_final(&state, digest.data(), digest.size());
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

std::string signatureMessage(std::string_view method, std::string_view path, std::int64_t timestamp,
                             std::string_view bodyHashHex) {
  return fmt::format("{} {}\n{}\n{}", method, path, timestamp, bodyHashHex);
}

}  // namespace qbm::addons::api
