#pragma once
// Checks a signed request of a logged-in device, for every endpoint that needs one.
//
// The device sends "Authorization: Bearer <session token>", "X-QBM-Timestamp" (Unix seconds) and
// "X-QBM-Signature": Base64 of a DER ECDSA P-384/SHA-256 signature over
//   "<METHOD> <path>\n<timestamp>\n<BLAKE2b-512 hex of the body>"
// where the body hash covers the whole body up to 256 bytes, else its first and last 128 bytes.
// The path is the request target with or without its query (a client may sign either), and a
// JSON body may have been signed in its compact form while the wire carries another spacing.
// The session names the device; the device's public key was bound at login.
//
// A request passes when all of that holds, the timestamp is within ±300 s of the service's
// clock, and the signature has not been accepted before (replays are refused; the record is
// kept until the window has passed). A refusal changes nothing.
//
// Thread-safety: const after construction; any thread may verify (the storage serialises).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "tools/service/Storage.h"

namespace qbm::service {

struct SignedRequest {
  std::string_view method;  // "GET", "POST", "PUT"
  std::string_view target;  // path with its query, as on the request line
  std::string_view body;
  std::string_view authorization;
  std::string_view timestamp;
  std::string_view signature;
};

struct VerifiedDevice {
  std::string serialNumber;
  std::string deviceId;
};

struct Refusal {
  int status;  // 400 malformed, 401 credentials not accepted
  std::string message;
};

class RequestVerifier {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds
  static constexpr std::int64_t kWindowSeconds = 300;

  RequestVerifier(Storage& storage, Clock clock);

  std::variant<VerifiedDevice, Refusal> verify(const SignedRequest& request) const;

 private:
  Storage& storage_;
  Clock clock_;
};

// The text a device signs (exposed for tests and for the client side's own checks).
std::string signedMessage(std::string_view method, std::string_view path,
                          std::string_view timestamp, std::string_view body);

}  // namespace qbm::service
