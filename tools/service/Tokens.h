#pragma once
// What the service signs for a device: session tokens (PASETO v3.public: ECDSA P-384 with
// SHA-384 over the pre-authentication encoding that begins with the compressed public key; no
// footer) made with the service's signing key, and vouchers (the endorsement key's ECDSA-SHA-256
// signature over the 32-byte SHA-256 of the token text followed by the service key's Base64
// text), which is how a device trusts a token and the key beside it.
//
// Thread-safety: pure functions.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qbm::service {

// PASETO's pre-authentication encoding of `pieces`.
std::string preAuthenticationEncoding(std::initializer_list<std::string_view> pieces);

// "v3.public." + unpadded base64url of (claims JSON || 96-byte signature).
std::string signSessionToken(std::string_view signingKeyPem, const nlohmann::ordered_json& claims);

// The claims of a token this key signed; none for anything else (another key, a footer, a
// changed byte, a malformed text).
std::optional<nlohmann::ordered_json> openSessionToken(std::string_view signingKeyPem,
                                                       std::string_view token);

// Standard Base64 of the DER signature described above.
std::string makeVoucher(std::string_view endorsementKeyPem, std::string_view token,
                        std::string_view servicePublicKey);

// RFC 3339 UTC text of a Unix time ("2026-12-16T03:04:05+00:00"), as token expiries carry it.
std::string rfc3339(std::int64_t unixSeconds);

}  // namespace qbm::service
