#pragma once
// Share identifiers: UID_LEN characters, each drawn uniformly from A-Z, a-z, 0-9 with the
// operating system's CSPRNG (getrandom). Uniformity comes from rejection sampling: random bytes
// of 248 or more are discarded, so byte % 62 carries no bias.
//
// The share flow may use a refinement of this class (the account add-on answers the user's
// alias instead); a refinement derives from it and overrides generate().
//
// Thread-safety: stateless; generate() may run on any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qbm::kernel {

inline constexpr std::size_t UID_LEN = 8;
inline constexpr std::string_view UID_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

class UIDGenerator {
 public:
  virtual ~UIDGenerator() = default;
  // A new identifier.
  virtual std::string generate();
};

// How the share flow makes its generator; a refinement wraps the factory it is given.
using UIDGeneratorFactory = std::function<std::unique_ptr<UIDGenerator>()>;

// `length` characters of UID_ALPHABET from the OS CSPRNG. Throws QbmError when the random
// source fails.
std::string randomAlphanumeric(std::size_t length);

// Fills `out` from the OS CSPRNG (getrandom, retried on interruption). Throws on failure.
void secureRandomBytes(std::span<unsigned char> out);

// The mapping used by randomAlphanumeric, exposed for tests: appends one alphabet character
// per accepted byte of `bytes` until `out` holds `length` characters; answers how many bytes
// were consumed.
std::size_t appendAlphanumeric(std::span<const unsigned char> bytes, std::size_t length,
                               std::string& out);

}  // namespace qbm::kernel
