#pragma once
// The sender's encryption manager: one content key and nonce base for the whole process (every
// encrypted share and every recipient of the process uses them), the tag store, and the pieces
// the sharing server's encryption endpoints and body responses are made of.
//
// Owns its keys (never written to disk or logged) and the tag store. Thread-safety: keys and
// chunk size are read-only after construction; the tag store locks itself; every method may be
// called from any server thread.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "e2ee/Bytes.h"
#include "e2ee/CryptoInterface.h"
#include "e2ee/EncryptionMetaStorage.h"
#include "e2ee/StreamEncryptor.h"
#include "e2ee/WebRTCStreamHandler.h"

namespace qbm::e2ee {

class E2EEManager {
 public:
  // The process-wide manager; the first call creates it with `chunkSize`, later calls return the
  // same object and ignore their argument.
  static E2EEManager& getInstance(std::uint64_t chunkSize);

  // A separate manager with fresh keys (tests, tools). Raises E2EEError for a chunk size of 0.
  explicit E2EEManager(std::uint64_t chunkSize);
  ~E2EEManager();
  E2EEManager(const E2EEManager&) = delete;
  E2EEManager& operator=(const E2EEManager&) = delete;

  std::uint64_t chunkSize() const { return chunkSize_; }

  // The key-exchange reply for a receiver's RSA public key (PEM of SubjectPublicKeyInfo), in the
  // order wrappedContentKey, nonceBase, filename, filesize, chunkSize, commitment. Raises on a
  // malformed key and on a key under MIN_RSA_KEY_BITS.
  nlohmann::ordered_json handleInit(std::string_view clientPublicKeyPEM,
                                    const std::string& filename, std::uint64_t filesize) const;

  // The manifest of an item: e2eeEnabled, filename, filesize, chunkSize.
  nlohmann::ordered_json manifest(const std::string& filename, std::uint64_t filesize) const;

  StreamEncryptor createEncryptor(const std::string& filename, std::uint64_t filesize,
                                  std::uint64_t startChunkIndex = 0, bool saveTags = true);
  // Frames of a peer-to-peer transfer that starts at chunk `startChunkIndex` (see
  // WebRTCStreamEncryptor for what it refuses to seal).
  std::unique_ptr<WebRTCStreamEncryptor> createWebRTCEncryptor(
      const std::string& filename, std::uint64_t filesize, std::uint64_t startChunkIndex = 0) const;

  // The content key's fingerprint for the fragment of a share link ("fp=" not included).
  std::string linkFingerprint() const;

  std::vector<TagEntry> getTags(std::string_view streamId) const;
  // The tag reply {"tags": [...]} for indices in [start, start + count) of the HTTP stream.
  nlohmann::ordered_json tagReply(std::uint64_t start, std::uint64_t count) const;

  EncryptionMetaStorage& encryptionMetaStorage() { return storage_; }

 private:
  std::uint64_t chunkSize_;
  Bytes contentKey_;
  Bytes nonceBase_;
  EncryptionMetaStorage storage_;
  CryptoInterface crypto_;
};

}  // namespace qbm::e2ee
