/*
 * Derives the per-chunk values of the encrypted stream: nonces from a nonce base and a chunk
 * index, associated data that binds name, size and index, an HMAC commitment to a content key and
 * the file's parameters, and a short link fingerprint of that key. Both keyed values come from
 * HKDF through the given CryptoInterface. Each verify function rebuilds its value and compares it
 * in constant time.
 */
#include "e2ee/CryptoHelper.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <string>

#include "kernel/OpenSslHandles.h"

namespace qbm::e2ee {
namespace {

// This is the largest index that fits the four counter bytes of a nonce. Both buildNonce and
// buildAAD refuse anything above it.
constexpr std::uint64_t kMaxChunkIndex = 0xFFFFFFFFull;

// Writes the low `width` bytes, most significant first. For example, 258 at width 4 gives 00 00 01
// 02.
void appendBigEndian(Bytes& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void requireIndexInRange(std::uint64_t chunkIndex) {
  if (chunkIndex > kMaxChunkIndex) {
    throw E2EEError("Chunk index " + std::to_string(chunkIndex) + " exceeds the nonce range");
  }
}

Bytes hmacSha256(ByteView key, ByteView message) {
  kernel::MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  kernel::MacCtxPtr ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  // The digest name sits in a writable array because OSSL_PARAM_construct_utf8_string takes a
  // non-const pointer.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  Bytes out(32);
  std::size_t len = 0;
  // Any failing step, or an output length other than 32, clears OpenSSL's error queue and raises.
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    ERR_clear_error();
    throw CryptoError("HMAC-SHA256 failed");
  }
  return out;
}

}  // namespace

Nonce CryptoHelper::buildNonce(ByteView nonceBase, std::uint64_t chunkIndex) {
  if (nonceBase.size() != NONCE_BASE_LENGTH) {
    throw E2EEError("Invalid nonce base length: " + std::to_string(nonceBase.size()));
  }
  requireIndexInRange(chunkIndex);
  Nonce nonce{};
  // Only the first eight bytes of the base are used. Index 258 then fills the last four bytes with
  // 00 00 01 02.
  std::copy(nonceBase.data(), nonceBase.data() + 8, nonce.begin());
  for (int i = 0; i < 4; ++i) {
    nonce[8 + i] = static_cast<std::uint8_t>(chunkIndex >> (24 - 8 * i));
  }
  return nonce;
}

Bytes CryptoHelper::buildAAD(std::string_view filename, std::uint64_t filesize,
                             std::uint64_t chunkIndex, bool useStructFormat) {
  requireIndexInRange(chunkIndex);
  Bytes aad(filename.begin(), filename.end());
  // For "a.txt", size 10 and index 3, the struct form is 5 + 8 + 4 = 17 bytes and the text form is
  // "a.txt|10|3".
  if (useStructFormat) {
    appendBigEndian(aad, filesize, 8);
    appendBigEndian(aad, chunkIndex, 4);
  } else {
    // Appended piece by piece: GCC 12's -Wrestrict misfires on "|" + std::to_string(...).
    std::string tail(1, '|');
    tail += std::to_string(filesize);
    tail += '|';
    tail += std::to_string(chunkIndex);
    aad.insert(aad.end(), tail.begin(), tail.end());
  }
  return aad;
}

Bytes CryptoHelper::buildCommitment(ByteView contentKey, std::uint64_t chunkSize,
                                    std::uint64_t filesize, std::string_view filename,
                                    const CryptoInterface& crypto) {
  // The HMAC key is 32 bytes of HKDF output under the commitment salt and info. It is cleansed
  // once the tag is made.
  Bytes key = crypto.deriveKey(contentKey, 32, COMMITMENT_INFO, ByteView(COMMITMENT_SALT));
  Bytes message(COMMITMENT_PREFIX.begin(), COMMITMENT_PREFIX.end());
  appendBigEndian(message, chunkSize, 8);
  appendBigEndian(message, filesize, 8);
  message.insert(message.end(), filename.begin(), filename.end());
  Bytes commitment = hmacSha256(key, message);
  OPENSSL_cleanse(key.data(), key.size());
  return commitment;
}

bool CryptoHelper::verifyCommitment(ByteView contentKey, ByteView commitment,
                                    std::uint64_t chunkSize, std::uint64_t filesize,
                                    std::string_view filename, const CryptoInterface& crypto) {
  const Bytes expected = buildCommitment(contentKey, chunkSize, filesize, filename, crypto);
  // The size check comes first because CRYPTO_memcmp reads the same fixed length from both
  // buffers.
  return commitment.size() == expected.size() &&
         CRYPTO_memcmp(expected.data(), commitment.data(), expected.size()) == 0;
}

std::string CryptoHelper::buildLinkFingerprint(ByteView contentKey, const CryptoInterface& crypto) {
  Bytes digest = crypto.deriveKey(contentKey, LINK_FINGERPRINT_LENGTH, LINK_FINGERPRINT_INFO,
                                  ByteView(COMMITMENT_SALT));
  // Only the encoded text leaves this function; the raw digest is wiped first.
  std::string text = base64UrlEncode(digest);
  wipe(digest);
  return text;
}

bool CryptoHelper::verifyLinkFingerprint(ByteView contentKey, std::string_view fingerprint,
                                         const CryptoInterface& crypto) {
  const std::string expected = buildLinkFingerprint(contentKey, crypto);
  return fingerprint.size() == expected.size() &&
         CRYPTO_memcmp(expected.data(), fingerprint.data(), expected.size()) == 0;
}

}  // namespace qbm::e2ee
