/*
 * Reads PASETO v3.public tokens without verifying them: it checks the "v3.public." header, rejects
 * footers, decodes the unpadded base64url body and splits off the trailing 96-byte signature. The
 * bytes before the signature must parse as a JSON object of claims, and tokenClaim reads one claim
 * from it.
 */
#include "addons/features/SessionToken.h"

#include <fmt/format.h>

namespace qbm::addons::features {
namespace {

constexpr std::size_t SIGNATURE_SIZE = 96;  // P-384 r || s
constexpr const char* FORMAT_ERROR = "[ERROR] Invalid PASETO v3 public token format";

}  // namespace

e2ee::Bytes base64UrlDecodeUnpadded(std::string_view text) {
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    // Characters from the standard alphabet and padding are rejected, so only base64url is
    // accepted before translation.
    if (c == '+' || c == '/' || c == '=') throw e2ee::CryptoError("Invalid base64url character");
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // A length of 1 mod 4 can never be valid base64; otherwise "=" padding is added, so 22
  // characters become 24 with "==".
  if (standard.size() % 4 == 1) throw e2ee::CryptoError("Invalid base64url length");
  while (standard.size() % 4 != 0) standard += '=';
  return e2ee::base64Decode(standard);
}

SessionToken decodeSessionToken(std::string_view token) {
  const auto first = token.find('.');
  // The second dot is searched only after the first, and a missing first dot carries npos through
  // to the check below.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.substr(0, first) != "v3" ||
      token.substr(first + 1, second - first - 1) != "public") {
    throw SessionTokenError(FORMAT_ERROR);
  }
  const std::string_view body = token.substr(second + 1);
  // Any further dot after the header means a footer follows.
  if (body.find('.') != std::string_view::npos) {
    throw SessionTokenError(std::string(FORMAT_ERROR) + " (a footer is not accepted)");
  }
  e2ee::Bytes decoded;
  try {
    decoded = base64UrlDecodeUnpadded(body);
  } catch (const e2ee::CryptoError&) {
    throw SessionTokenError(FORMAT_ERROR);
  }
  // At least one byte of claims must precede the signature, so exactly 96 bytes is rejected.
  if (decoded.size() <= SIGNATURE_SIZE) {
    throw SessionTokenError("[ERROR] Payload too short, invalid v3.public token");
  }
  SessionToken parsed;
  const auto split = decoded.end() - static_cast<std::ptrdiff_t>(SIGNATURE_SIZE);
  parsed.signature.assign(split, decoded.end());
  // Exceptions are off, so malformed JSON yields a discarded value instead of a throw.
  parsed.claims = nlohmann::json::parse(decoded.begin(), split, nullptr, false);
  if (parsed.claims.is_discarded() || !parsed.claims.is_object()) {
    throw SessionTokenError("[ERROR] Failed to decode session token");
  }
  return parsed;
}

std::string tokenClaim(std::string_view token, const std::string& name, std::string_view what) {
  const SessionToken parsed = decodeSessionToken(token);
  auto found = parsed.claims.find(name);
  if (found == parsed.claims.end() || found->is_null()) {
    throw SessionTokenError(fmt::format("[ERROR] No {} found in token claims", what));
  }
  // Non-string claims come back as compact JSON, so a number 42 returns "42".
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace qbm::addons::features
