#pragma once
// Constants of the encrypted stream format and of the key exchange. Every producer and checker of
// a commitment (sender, upload, command-line receiver, download page) uses these exact bytes; the
// page's copy lives in static/js/e2ee-constants.js and a unit test proves both agree.

#include <cstdint>
#include <string_view>

namespace qbm::e2ee {

// HKDF salt of the commitment key (11 ASCII bytes).
inline constexpr std::string_view COMMITMENT_SALT = "QBM-E2EE-v1";
// HKDF info label of the commitment key (17 ASCII bytes).
inline constexpr std::string_view COMMITMENT_INFO = "key-commitment-v1";
// First bytes of the commitment message; names the commitment and the cipher (17 ASCII bytes).
inline constexpr std::string_view COMMITMENT_PREFIX = "commit-AES256-GCM";
// HKDF info label of the public-key encryption to the service (16 ASCII bytes).
inline constexpr std::string_view ECIES_INFO = "qbm-ecies-aes256";
// HKDF info label of the content-key fingerprint a share link carries in its fragment (the salt
// is COMMITMENT_SALT).
inline constexpr std::string_view LINK_FINGERPRINT_INFO = "link-fingerprint-v1";
// The fragment of a share link is this prefix and the fingerprint; an uploaded item's fragment is
// the Base64 content key itself, which can never start with it ("=" only pads at the end).
inline constexpr std::string_view LINK_FINGERPRINT_PREFIX = "fp=";

static_assert(COMMITMENT_SALT.size() == 11);
static_assert(COMMITMENT_INFO.size() == 17);
static_assert(COMMITMENT_PREFIX.size() == 17);
static_assert(ECIES_INFO.size() == 16);

inline constexpr std::size_t CONTENT_KEY_LENGTH = 32;
inline constexpr std::size_t NONCE_BASE_LENGTH = 12;
inline constexpr std::size_t GCM_NONCE_LENGTH = 12;
inline constexpr std::size_t GCM_TAG_LENGTH = 16;
inline constexpr std::size_t COMMITMENT_LENGTH = 32;
// Bytes of the link fingerprint (96 bits: 16 characters of unpadded Base64url).
inline constexpr std::size_t LINK_FINGERPRINT_LENGTH = 12;
// Smallest RSA key the sender wraps the content key for.
inline constexpr int MIN_RSA_KEY_BITS = 2048;
// Largest inflated size of an uploaded item's embedded encryption data (about a million chunks'
// tags); a page that inflates beyond it is refused instead of filling memory.
inline constexpr std::size_t MAX_EMBEDDED_DATA_BYTES = 64u * 1024 * 1024;
// Tags are fetched from the sender in batches of this many entries.
inline constexpr std::uint64_t TAG_FETCH_BATCH = 100;
// Stream identifier under which the HTTP sender stores its tags.
inline constexpr std::string_view GLOBAL_STREAM_ID = "global";

}  // namespace qbm::e2ee
