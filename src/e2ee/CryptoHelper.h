#pragma once
// Building blocks of the encrypted stream format: per-chunk nonces, the two forms of associated
// data and the key commitment.
//
// Thread-safety: stateless; safe from any thread.

#include <array>
#include <cstdint>
#include <string_view>

#include "e2ee/Bytes.h"
#include "e2ee/CryptoInterface.h"
#include "e2ee/E2EEConstants.h"

namespace qbm::e2ee {

using Nonce = std::array<std::uint8_t, GCM_NONCE_LENGTH>;

class CryptoHelper {
 public:
  // The first 8 bytes of the 12-byte nonce base, then the index as 32-bit big-endian. An index of
  // 2^32 or more would repeat a nonce under the same key and raises E2EEError instead.
  static Nonce buildNonce(ByteView nonceBase, std::uint64_t chunkIndex);

  // Struct form: name, size (u64 BE), index (u32 BE). Text form: "name|size|index".
  static Bytes buildAAD(std::string_view filename, std::uint64_t filesize, std::uint64_t chunkIndex,
                        bool useStructFormat = true);

  // HMAC-SHA256 under HKDF(contentKey, salt, info) of prefix ‖ chunkSize (u64 BE) ‖ filesize
  // (u64 BE) ‖ name. 32 bytes.
  static Bytes buildCommitment(ByteView contentKey, std::uint64_t chunkSize, std::uint64_t filesize,
                               std::string_view filename, const CryptoInterface& crypto);

  // Rebuilds the commitment from the candidate values and compares in constant time.
  static bool verifyCommitment(ByteView contentKey, ByteView commitment, std::uint64_t chunkSize,
                               std::uint64_t filesize, std::string_view filename,
                               const CryptoInterface& crypto);

  // The short fingerprint of a content key that a share link carries in its fragment: unpadded
  // Base64url of the first 12 bytes of HKDF(contentKey, COMMITMENT_SALT, LINK_FINGERPRINT_INFO).
  // A one-way derivation, so the link reveals nothing of the key.
  static std::string buildLinkFingerprint(ByteView contentKey, const CryptoInterface& crypto);
  // Compares a fingerprint from a link with the content key's, in constant time.
  static bool verifyLinkFingerprint(ByteView contentKey, std::string_view fingerprint,
                                    const CryptoInterface& crypto);
};

}  // namespace qbm::e2ee
