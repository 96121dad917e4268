#pragma once
// HTTP Basic authentication of every request against the one user name and password of a share
// (RFC 7617). Credentials are compared in constant time.
//
// Thread-safety: a mixin of the per-connection handler; used by that connection's thread only.

#include <optional>
#include <string>
#include <string_view>

namespace qbm::server {

// The outcome of checking one Authorization header.
struct AuthDecision {
  enum class Kind { Allowed, NoHeader, BadEncoding, WrongCredentials };
  Kind kind = Kind::Allowed;
  std::string username;  // decoded user name (Allowed, WrongCredentials)
  std::string detail;    // decoding error (BadEncoding)
};

// Checks `header` against the expected credentials; no password means no authentication.
AuthDecision checkBasicAuth(std::optional<std::string_view> header,
                            const std::optional<std::string>& expectedUser,
                            const std::optional<std::string>& expectedPassword);

class AuthMixin {
 public:
  static constexpr const char* REALM = "Quillbeam Protected Resource";

  virtual ~AuthMixin() = default;

  // True when the request may proceed; false after the 401 challenge was sent.
  bool handleAuthentication();
  virtual void sendAuthChallenge() = 0;

 protected:
  virtual std::optional<std::string> authorizationHeader() const = 0;
  virtual const std::optional<std::string>& expectedAuthUser() const = 0;
  virtual const std::optional<std::string>& expectedAuthPassword() const = 0;
};

}  // namespace qbm::server
