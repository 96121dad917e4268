#pragma once
// Answers the tunnel server's authentication challenge.
//
// Authenticator owns one HMAC-SHA256 state keyed with SHA-256(secret); every answer works on a
// copy of it, so the key schedule is computed once. Thread-safety: `answer` is const and may be
// called from several threads at once (each call duplicates the keyed state).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qbm::tunnel {

using Uuid = std::array<std::uint8_t, 16>;

// Parses the canonical 8-4-4-4-12 hexadecimal form (either case, optionally in braces or with a
// "urn:uuid:" prefix, or as 32 bare hex digits). Throws std::invalid_argument on anything else.
Uuid parseUuid(std::string_view text);
// The canonical lower-case 8-4-4-4-12 form.
std::string formatUuid(const Uuid& uuid);
// A random (version 4) UUID from the operating system's secure random source.
Uuid randomUuid();

class Authenticator {
 public:
  explicit Authenticator(std::string_view secret);
  ~Authenticator();
  Authenticator(Authenticator&&) noexcept;
  Authenticator& operator=(Authenticator&&) noexcept;
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // HMAC over the 16 bytes of `challenge` (most significant byte first), as 64 lower-case hex.
  std::string answer(const Uuid& challenge) const;
  // Constant-time comparison of `answerText` with the expected answer.
  bool validate(const Uuid& challenge, std::string_view answerText) const;

 private:
  struct MacState;
  std::unique_ptr<MacState> state_;
};

// Lower-case hexadecimal of `bytes`.
std::string toHex(std::span<const std::uint8_t> bytes);

}  // namespace qbm::tunnel
