#pragma once
// Reading a session token: a PASETO v3.public token ("v3.public." followed by unpadded base64url
// of the claims' JSON and the 96-byte signature). A footer is not accepted. The device does not
// check the token's own signature: trust rests on the voucher over token and service key.
//
// Thread-safety: pure functions.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "e2ee/Bytes.h"
#include "kernel/Errors.h"

namespace qbm::addons::features {

// A token that cannot be read; the message is the log line that reports it.
class SessionTokenError : public QbmError {
 public:
  using QbmError::QbmError;
};

struct SessionToken {
  nlohmann::json claims;  // a JSON object
  e2ee::Bytes signature;  // 96 bytes
};

// Throws SessionTokenError with "[ERROR] Invalid PASETO v3 public token format" (wrong header,
// footer, bad base64url), "[ERROR] Payload too short, invalid v3.public token" (96 bytes or
// fewer) or "[ERROR] Failed to decode session token" (claims not a JSON object).
SessionToken decodeSessionToken(std::string_view token);

// The claim `name` of `token` as text; throws SessionTokenError("[ERROR] No {what} found in token
// claims") when absent.
std::string tokenClaim(std::string_view token, const std::string& name, std::string_view what);

// Strict unpadded base64url (padding restored before decoding). Throws e2ee::CryptoError.
e2ee::Bytes base64UrlDecodeUnpadded(std::string_view text);

}  // namespace qbm::addons::features
