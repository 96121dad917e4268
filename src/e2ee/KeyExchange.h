#pragma once
// The receiver's side of the key exchange as pure functions over JSON and bytes: reading a
// manifest, opening a key-exchange reply and checking its commitment, reading the embedded data
// of an uploaded item's page, checking a user-supplied key, and building the decryptors from a
// context. The HTTP requests around them belong to the downloader's client.
//
// Thread-safety: pure functions; safe from any thread.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2ee/Bytes.h"
#include "e2ee/CryptoInterface.h"
#include "e2ee/TagStore.h"
#include "e2ee/WebRTCStreamHandler.h"

namespace qbm::e2ee {

// What a receiver knows of an encrypted item: its keys and the values its chunks are bound to.
// The content key is wiped when the context goes (a copy wipes its own).
struct E2EEContext {
  ~E2EEContext() { wipe(contentKey); }

  Bytes contentKey;  // 32 bytes
  Bytes nonceBase;   // 12 bytes
  std::string filename;
  std::uint64_t filesize = 0;
  std::uint64_t chunkSize = 0;
  std::string baseURL;  // the share's base URL, for fetching tags; empty when not needed
};

struct Manifest {
  std::string filename;
  std::uint64_t filesize = 0;
  std::uint64_t chunkSize = 0;
};

// A sender's manifest reply: the manifest when `e2eeEnabled` is true, nothing otherwise. With
// `e2eeEnabled` true but a missing or mistyped field, raises E2EEError: an item announced as
// encrypted never falls back to a plain transfer.
std::optional<Manifest> manifestFromReply(const nlohmann::json& reply);
// The manifest of an uploaded item's embedded data (no `e2eeEnabled` flag there).
Manifest manifestFromEmbedded(const nlohmann::json& manifest);

// Opens a key-exchange reply with the receiver's RSA private key and checks its commitment against
// the manifest's name, size and chunk size (the reply's own copies are not used).
E2EEContext openKeyExchangeReply(const nlohmann::json& reply, const RSAPrivateKey& privateKey,
                                 const Manifest& manifest, std::string baseURL,
                                 const CryptoInterface& crypto);

// Finds `EMBEDDED_E2EE_DATA = "<base64>"` in a page and returns the JSON object inside (Base64 of
// a zlib stream of UTF-8 JSON). Nothing when absent, or on a Base64 or JSON error; a failed
// inflation, or one past MAX_EMBEDDED_DATA_BYTES, raises E2EEError.
std::optional<nlohmann::json> extractEmbeddedE2EEData(std::string_view page);

// Checks a candidate content key of an uploaded item against its commitment.
bool verifyUploadModeKey(ByteView contentKey, ByteView commitment, std::uint64_t chunkSize,
                         std::uint64_t filesize, std::string_view filename,
                         const CryptoInterface& crypto);
bool verifyUploadModeKey(ByteView contentKey, std::string_view commitmentBase64,
                         std::uint64_t chunkSize, std::uint64_t filesize, std::string_view filename,
                         const CryptoInterface& crypto);

// The context of an uploaded item from its embedded data and the user's key.
E2EEContext buildUploadModeContext(const Manifest& manifest, ByteView contentKey,
                                   const std::optional<std::string>& nonceBaseBase64,
                                   const std::optional<std::string>& commitmentBase64,
                                   std::string baseURL, const CryptoInterface& crypto);

// Tag entries of a tag reply {"tags": [...]} or of embedded data; empty when absent.
std::vector<TagEntry> tagEntriesFromJson(const nlohmann::json& tags);

// The HTTP decryptor for a download resuming at `resumePosition`: it starts at chunk
// resumePosition / chunkSize. With `embeddedTags` the tag map is filled in advance and no fetcher
// is used; otherwise `fetcher` supplies tags (raises when it is empty).
std::unique_ptr<HTTPStreamDecryptor> createHTTPDecryptor(
    const E2EEContext& context, std::uint64_t resumePosition,
    const std::optional<std::vector<TagEntry>>& embeddedTags, TagFetcher fetcher);
std::unique_ptr<WebRTCStreamDecryptor> createWebRTCDecryptor(const E2EEContext& context);

// The fingerprint a share link carries ("fp=<fingerprint>" as its fragment), or nothing when the
// fragment is not of that form (no fragment, or an uploaded item's key).
std::optional<std::string> linkFingerprintFromFragment(std::string_view fragment);
// Raises E2EEError unless the context's content key has the link's fingerprint. Called before any
// byte of the item is decrypted.
void requireLinkFingerprint(const E2EEContext& context, std::string_view fingerprint,
                            const CryptoInterface& crypto);

// The content key from a link fragment: white space stripped, Base64 of exactly 32 bytes.
// Nothing (with a warning in the log) otherwise, so the caller prompts.
std::optional<Bytes> contentKeyFromFragment(std::string_view fragment);
// The content key typed at the prompt; raises E2EEError "Invalid encryption key: ...".
Bytes contentKeyFromPromptInput(std::string_view input);

}  // namespace qbm::e2ee
