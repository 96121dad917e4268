#pragma once
// HTTP Basic authentication of every request against the one user name and password of a share
// (RFC 7617). Credentials are compared in constant time.
//
// Thread-safety: a mixin of the per-connection handler; used by that connection's thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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

// Slows down password guessing: a token bucket of failed attempts per client address. Each
// address may fail `burst` times at once and earns one more attempt every `refill`; while its
// bucket is empty, its requests with credentials are refused before the credentials are checked
// (checking them would tell a guesser which one is right). Other addresses are not affected.
// The number of addresses kept is bounded; full buckets are forgotten first.
//
// Thread-safety: all members may be called from any thread; nothing waits while holding the lock.
class AuthThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  AuthThrottle(std::uint32_t burst, std::chrono::milliseconds refill,
               Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Zero when `client` may try credentials now, else how long until it may.
  std::chrono::milliseconds retryAfter(const std::string& client);
  void recordFailure(const std::string& client);

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point updated;
  };
  // Tops the bucket up for the time passed; caller holds mutex_.
  Bucket& refreshed(const std::string& client, std::chrono::steady_clock::time_point now);
  void forgetFullBuckets(std::chrono::steady_clock::time_point now);

  static constexpr std::size_t MAX_CLIENTS = 4096;
  const double burst_;
  const std::chrono::milliseconds refill_;
  const Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;  // guarded by mutex_
};

class AuthMixin {
 public:
  static constexpr const char* REALM = "Quillbeam Protected Resource";

  virtual ~AuthMixin() = default;

  // True when the request may proceed; false after the 401 challenge (or, for a client that
  // failed too often, the 429 refusal) was sent.
  bool handleAuthentication();
  virtual void sendAuthChallenge() = 0;
  virtual void sendTooManyAttempts(std::chrono::milliseconds retryAfter) = 0;

 protected:
  // The throttle shared by the share's connections and the requesting client's address; no
  // throttle means attempts are not limited.
  virtual AuthThrottle* authThrottle() { return nullptr; }
  virtual std::string clientAddress() const { return {}; }

  virtual std::optional<std::string> authorizationHeader() const = 0;
  virtual const std::optional<std::string>& expectedAuthUser() const = 0;
  virtual const std::optional<std::string>& expectedAuthPassword() const = 0;
};

}  // namespace qbm::server
