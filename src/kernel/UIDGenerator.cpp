/*
 * Builds random alphanumeric identifiers by filling 32-byte buffers from getrandom. Each byte
 * below 248 maps to an alphabet character and the rest are discarded, until the requested length
 * is reached.
 */
#include "kernel/UIDGenerator.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "kernel/Errors.h"

namespace qbm::kernel {
namespace {
// Largest multiple of the alphabet size that fits in a byte: 62 * 4 = 248.
constexpr unsigned kAcceptBelow = 256 - 256 % UID_ALPHABET.size();
}  // namespace

void secureRandomBytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  // getrandom may fill only part of the request, so the loop resumes at the offset reached, and
  // EINTR simply retries.
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw QbmError("The system's secure random source failed: " +
                     std::generic_category().message(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::size_t appendAlphanumeric(std::span<const unsigned char> bytes, std::size_t length,
                               std::string& out) {
  std::size_t used = 0;
  for (unsigned char byte : bytes) {
    if (out.size() >= length) break;
    ++used;
    // Rejected bytes still count as used. For example, byte 250 is skipped, and byte 65 gives 65 %
    // 62 = 3, which is 'D'.
    if (byte >= kAcceptBelow) continue;
    out.push_back(UID_ALPHABET[byte % UID_ALPHABET.size()]);
  }
  return used;
}

std::string randomAlphanumeric(std::size_t length) {
  std::string out;
  out.reserve(length);
  std::array<unsigned char, 32> buffer{};
  // One buffer may hold too few accepted bytes, so more are drawn until the length is met; bytes
  // left over are dropped.
  while (out.size() < length) {
    secureRandomBytes(buffer);
    appendAlphanumeric(buffer, length, out);
  }
  return out;
}

std::string UIDGenerator::generate() { return randomAlphanumeric(UID_LEN); }

}  // namespace qbm::kernel
