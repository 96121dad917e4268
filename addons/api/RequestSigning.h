#pragma once
// The pieces of a device-signed request: the signed body text, its BLAKE2b hash and the message
// that the device key signs. The service recomputes the same message to verify the signature.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qbm::addons::api {

// Compact JSON (no blanks after "," and ":"), members in the object's order, every character
// outside ASCII written as a \u escape: the form the service verifies against.
std::string compactJson(const nlohmann::ordered_json& value);

// 128 lower-case hex digits of BLAKE2b-512 (no key) over the body's bytes; a body longer than
// 256 bytes is represented by its first 128 and last 128 bytes, so hashing stays cheap for any
// size. An empty body hashes the empty input.
std::string bodyHash(std::string_view body);

// "{METHOD} {path}\n{timestamp}\n{bodyHash}" with no final line feed.
std::string signatureMessage(std::string_view method, std::string_view path, std::int64_t timestamp,
                             std::string_view bodyHashHex);

}  // namespace qbm::addons::api
