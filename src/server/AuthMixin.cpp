/*
 * Checks Basic credentials and limits failed attempts per client address. checkBasicAuth decodes
 * and compares the credentials, and AuthThrottle keeps one token bucket per address under its
 * mutex. handleAuthentication asks the throttle first, then checks the credentials, records
 * encoding or credential failures, and answers through the handler's virtual send methods.
 */
#include "server/AuthMixin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "kernel/Logging.h"

namespace qbm::server {
namespace {

// Strict standard Base64 with padding; nothing on any other input.
std::optional<std::string> decodeBase64(std::string_view text) {
  // Any length other than a multiple of four is refused before decoding; the buffer holds three
  // bytes per four characters, plus one.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts every group as three bytes, so trailing '=' are subtracted: eight
  // characters ending in '==' give 6, trimmed to 4.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  return std::string(reinterpret_cast<const char*>(out.data()),
                     static_cast<std::size_t>(n) - padding);
}

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length (110 two, 1110 three, 11110 four). Any other lead
    // byte, a sequence running past the end, or a following byte not of the form 10xxxxxx is
    // rejected.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += len;
  }
  return true;
}

// Equal texts in time that depends on neither content nor length: both sides are hashed first.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Both digests are 32 bytes, so CRYPTO_memcmp always compares equal lengths; the digest length
  // output is unused.
  std::array<unsigned char, 32> ha{}, hb{};
  unsigned int len = 0;
  EVP_Digest(a.data(), a.size(), ha.data(), &len, EVP_sha256(), nullptr);
  EVP_Digest(b.data(), b.size(), hb.data(), &len, EVP_sha256(), nullptr);
  return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

}  // namespace

AuthDecision checkBasicAuth(std::optional<std::string_view> header,
                            const std::optional<std::string>& expectedUser,
                            const std::optional<std::string>& expectedPassword) {
  AuthDecision d;
  // No password, or an empty one, keeps the default Allowed.
  if (!expectedPassword || expectedPassword->empty()) return d;
  if (!header || header->substr(0, 6) != "Basic ") {
    d.kind = AuthDecision::Kind::NoHeader;
    return d;
  }
  // The second field of the header split at single spaces.
  std::string_view rest = header->substr(6);
  std::string_view field = rest.substr(0, rest.find(' '));
  auto decoded = decodeBase64(field);
  if (!decoded || !validUtf8(*decoded)) {
    d.kind = AuthDecision::Kind::BadEncoding;
    d.detail = decoded ? "credentials are not UTF-8" : "invalid Base64";
    return d;
  }
  // The first colon splits, so a password may contain colons but a user name cannot.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) {
    d.kind = AuthDecision::Kind::BadEncoding;
    d.detail = "no ':' between user name and password";
    return d;
  }
  d.username = decoded->substr(0, colon);
  std::string password = decoded->substr(colon + 1);
  // Both comparisons run before either result is used; a missing expected user means the empty
  // name.
  bool userOk = constantTimeEquals(d.username, expectedUser.value_or(""));
  bool passwordOk = constantTimeEquals(password, *expectedPassword);
  d.kind =
      userOk && passwordOk ? AuthDecision::Kind::Allowed : AuthDecision::Kind::WrongCredentials;
  return d;
}

// Both are raised to at least 1, so a new bucket allows an attempt and refill_ never divides by
// zero.
AuthThrottle::AuthThrottle(std::uint32_t burst, std::chrono::milliseconds refill, Clock clock)
    : burst_(std::max<std::uint32_t>(burst, 1)),
      refill_(std::max(refill, std::chrono::milliseconds(1))),
      clock_(std::move(clock)) {}

AuthThrottle::Bucket& AuthThrottle::refreshed(const std::string& client,
                                              std::chrono::steady_clock::time_point now) {
  auto [it, fresh] = buckets_.try_emplace(client, Bucket{burst_, now});
  Bucket& b = it->second;
  if (!fresh && now > b.updated) {
    // Example: with a refill of 1000 ms, 2500 ms elapsed add 2.5 tokens, capped at burst_.
    const double earned = std::chrono::duration<double, std::milli>(now - b.updated).count() /
                          static_cast<double>(refill_.count());
    b.tokens = std::min(burst_, b.tokens + earned);
    b.updated = now;
  }
  return b;
}

void AuthThrottle::forgetFullBuckets(std::chrono::steady_clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Bucket& b = refreshed(it->first, now);
    // Refreshing first means a bucket that has refilled by now counts as full and is erased.
    it = b.tokens >= burst_ ? buckets_.erase(it) : std::next(it);
  }
}

std::chrono::milliseconds AuthThrottle::retryAfter(const std::string& client) {
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(client);
  if (it == buckets_.end()) return std::chrono::milliseconds{0};
  const Bucket& b = refreshed(client, clock_());
  if (b.tokens >= 1) return std::chrono::milliseconds{0};
  // The wait is the missing fraction of a token in time, plus 1 ms against truncation: tokens 0.25
  // and a refill of 1000 ms give 750 + 1 = 751 ms.
  return std::chrono::milliseconds(
      static_cast<std::int64_t>((1 - b.tokens) * static_cast<double>(refill_.count())) + 1);
}

void AuthThrottle::recordFailure(const std::string& client) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // Only a new address grows the map. Once it is full, refilled buckets go first, then the first
  // keys in map order, until at most 3072 remain.
  if (buckets_.size() >= MAX_CLIENTS && buckets_.count(client) == 0) {
    forgetFullBuckets(now);
    // Still crowded: drop a quarter at once so the sweep above stays rare. An attacker rotating
    // through that many addresses gains at most one burst per address.
    while (buckets_.size() > MAX_CLIENTS * 3 / 4) buckets_.erase(buckets_.begin());
  }
  Bucket& b = refreshed(client, now);
  // Tokens stop at zero, so the longest wait is one refill period plus 1 ms.
  b.tokens = std::max(0.0, b.tokens - 1);
}

bool AuthMixin::handleAuthentication() {
  static const auto log = kernel::getLogger("Server.Auth");
  auto header = authorizationHeader();
  AuthThrottle* throttle = authThrottle();
  const bool protectedShare = expectedAuthPassword() && !expectedAuthPassword()->empty();
  // A request without a header is never refused here; it goes on to the challenge.
  if (protectedShare && header && throttle != nullptr) {
    if (auto wait = throttle->retryAfter(clientAddress()); wait.count() > 0) {
      log->info("Authentication refused: too many failed attempts from {}", clientAddress());
      sendTooManyAttempts(wait);
      return false;
    }
  }
  AuthDecision d = checkBasicAuth(header ? std::optional<std::string_view>(*header) : std::nullopt,
                                  expectedAuthUser(), expectedAuthPassword());
  // NoHeader costs no token; only malformed or wrong credentials do.
  if (throttle != nullptr && (d.kind == AuthDecision::Kind::BadEncoding ||
                              d.kind == AuthDecision::Kind::WrongCredentials)) {
    throttle->recordFailure(clientAddress());
  }
  switch (d.kind) {
    case AuthDecision::Kind::Allowed:
      // An open share also gives Allowed, so success is logged only when a password is set.
      if (expectedAuthPassword() && !expectedAuthPassword()->empty()) {
        log->info("Authentication successful for user: '{}'", d.username);
      }
      return true;
    case AuthDecision::Kind::NoHeader:
      log->info("Authentication challenge sent: No or invalid auth header");
      break;
    case AuthDecision::Kind::BadEncoding:
      log->info("Error decoding credentials: {}", d.detail);
      break;
    case AuthDecision::Kind::WrongCredentials:
      log->info("Authentication failed: Invalid credentials for user '{}'", d.username);
      break;
  }
  sendAuthChallenge();
  return false;
}

}  // namespace qbm::server
