/*
 * Implements the device request check: verify runs the cheap checks first (bearer token shape,
 * session found by the token's SHA-256 hex and not expired, a device bound to that session, the
 * timestamp window, the signature's length and DER decoding), then verifies ECDSA over every
 * accepted form of the signed text, and changes state only at the end by claiming the signature.
 * signedMessage builds that text through bodyHash, and signedBodies together with the two path
 * forms gives at most four candidate texts per request.
 */
#include "tools/service/RequestVerifier.h"

#include <charconv>
#include <vector>

#include "e2ee/Bytes.h"
#include "tools/service/JsonBody.h"
#include "tools/service/ServiceCrypto.h"

namespace qbm::service {
namespace {

// A longer token gets the same 401 as a missing one, so an oversized header never reaches the
// session lookup.
constexpr std::size_t kMaxTokenLength = 4096;
constexpr std::size_t kMaxSignatureLength = 256;  // Base64 of a P-384 DER signature is ~140

std::string bodyHash(std::string_view body) {
  // A 1000-byte body is hashed as bytes 0–127 followed by bytes 872–999, so the hash always covers
  // at most 256 bytes.
  if (body.size() <= 256) return blake2b512Hex(body);
  std::string ends(body.substr(0, 128));
  ends += body.substr(body.size() - 128);
  return blake2b512Hex(ends);
}

bool parseTimestamp(std::string_view text, std::int64_t& value) {
  // Twelve digits cannot overflow int64. A leading minus parses but fails the value check, and any
  // trailing character fails the end check.
  if (text.empty() || text.size() > 12) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && value >= 0;
}

// Every body text the device may have signed: the bytes as sent and, for a JSON body, its
// compact form (ASCII only, member order kept).
std::vector<std::string> signedBodies(std::string_view body) {
  std::vector<std::string> bodies{std::string(body)};
  if (!body.empty()) {
    if (const auto json = parseJsonBody(body)) {
      std::string compact = json->dump(-1, ' ', /*ensure_ascii=*/true);
      // A body that was already sent compact is tried only once.
      if (compact != body) bodies.push_back(std::move(compact));
    }
  }
  return bodies;
}

Refusal refuse(int status, std::string message) { return Refusal{status, std::move(message)}; }

}  // namespace

std::string signedMessage(std::string_view method, std::string_view path,
                          std::string_view timestamp, std::string_view body) {
  std::string message(method);
  message += ' ';
  message += path;
  message += '\n';
  message += timestamp;
  message += '\n';
  message += bodyHash(body);
  return message;
}

RequestVerifier::RequestVerifier(Storage& storage, Clock clock)
    : storage_(storage), clock_(std::move(clock)) {}

std::variant<VerifiedDevice, Refusal> RequestVerifier::verify(const SignedRequest& request) const {
  constexpr std::string_view kBearer = "Bearer ";
  if (!request.authorization.starts_with(kBearer) ||
      request.authorization.size() == kBearer.size() ||
      request.authorization.size() > kBearer.size() + kMaxTokenLength) {
    return refuse(401, "Missing or malformed session token");
  }
  const std::string_view token = request.authorization.substr(kBearer.size());
  const std::int64_t now = clock_();
  const auto session = storage_.findSession(sha256Hex(token));
  // A session whose expiresAt equals now already counts as expired.
  if (!session || session->expiresAt <= now) return refuse(401, "Invalid or expired session");
  const auto device = storage_.findDevice(session->deviceId);
  if (!device || device->serialNumber != session->serialNumber) {
    return refuse(401, "No device is bound to this session");
  }

  std::int64_t timestamp = 0;
  if (!parseTimestamp(request.timestamp, timestamp)) return refuse(400, "Malformed timestamp");
  // Both bounds are inclusive: with now 1000, timestamps from 700 through 1300 pass.
  if (timestamp < now - kWindowSeconds || timestamp > now + kWindowSeconds) {
    return refuse(401, "Timestamp outside the accepted window");
  }

  if (request.signature.empty() || request.signature.size() > kMaxSignatureLength) {
    return refuse(400, "Missing or malformed signature");
  }
  e2ee::Bytes der;
  std::string identity;
  try {
    der = e2ee::base64Decode(request.signature);
    identity = signatureIdentity(der);
  } catch (const e2ee::CryptoError&) {
    return refuse(400, "Malformed signature (Base64 of a DER ECDSA signature expected)");
  }

  // A target without '?' gives one path. With a query, the full target and the part before '?' are
  // both tried.
  std::vector<std::string_view> paths{request.target};
  if (const auto query = request.target.find('?'); query != std::string_view::npos) {
    paths.push_back(request.target.substr(0, query));
  }
  bool valid = false;
  try {
    for (const auto& body : signedBodies(request.body)) {
      for (const auto path : paths) {
        if (verifyEcdsaSha256(device->publicKey,
                              signedMessage(request.method, path, request.timestamp, body), der)) {
          valid = true;
          break;
        }
      }
      if (valid) break;
    }
  } catch (const e2ee::CryptoError&) {
    return refuse(401, "The device's key is unusable");
  }
  if (!valid) return refuse(401, "Signature does not match the request");

  // The only change a request makes here, and only once everything else holds.
  if (!storage_.claimSignature(identity, now + 2 * kWindowSeconds + 1, now)) {
    return refuse(401, "Signature already used");
  }
  return VerifiedDevice{session->serialNumber, session->deviceId};
}

}  // namespace qbm::service
