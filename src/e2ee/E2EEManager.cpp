/*
 * Implements the sender's side. The constructor draws the content key and nonce base once, and the
 * destructor wipes them. handleInit wraps both to a receiver's RSA key and adds a commitment.
 * Encryptors from createEncryptor write tags into the manager's own storage, which getTags and
 * tagReply then read, so the manager must outlive those encryptors.
 */
#include "e2ee/E2EEManager.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "e2ee/CryptoHelper.h"
#include "e2ee/E2EEConstants.h"

namespace qbm::e2ee {

E2EEManager& E2EEManager::getInstance(std::uint64_t chunkSize) {
  // If the first call throws, for example because chunkSize is 0, the static is not initialised
  // and the next call tries again with its own argument.
  static E2EEManager instance(chunkSize);  // thread-safe initialisation (C++11 statics)
  return instance;
}

E2EEManager::E2EEManager(std::uint64_t chunkSize)
    : chunkSize_(chunkSize),
      contentKey_(secureRandomBytes(CONTENT_KEY_LENGTH)),
      nonceBase_(secureRandomBytes(NONCE_BASE_LENGTH)) {
  // The random keys are already drawn by the time the size is rejected.
  if (chunkSize_ == 0) throw E2EEError("Invalid chunk size: 0");
}

E2EEManager::~E2EEManager() {
  wipe(contentKey_);
  wipe(nonceBase_);
}

nlohmann::ordered_json E2EEManager::handleInit(std::string_view clientPublicKeyPEM,
                                               const std::string& filename,
                                               std::uint64_t filesize) const {
  const RSAPublicKey key = crypto_.loadRSAPublicKeyFromPEM(clientPublicKeyPEM);
  // A small modulus could be factored by whoever sits between sender and receiver.
  const int bits = EVP_PKEY_get_bits(key.get());
  if (bits < MIN_RSA_KEY_BITS) {
    throw E2EEError("RSA public key too small: " + std::to_string(bits) + " bits (at least " +
                    std::to_string(MIN_RSA_KEY_BITS) + " required)");
  }
  const Bytes wrappedKey = crypto_.encryptRSAOAEP(key, contentKey_);
  // The "nonceBase" field therefore carries RSA ciphertext, not the raw nonce base.
  const Bytes wrappedNonce = crypto_.encryptRSAOAEP(key, nonceBase_);
  // The commitment covers the key, chunk size, file size and filename, so the receiver can check
  // that all four match what it decrypts.
  const Bytes commitment =
      CryptoHelper::buildCommitment(contentKey_, chunkSize_, filesize, filename, crypto_);
  nlohmann::ordered_json reply;
  // ordered_json keeps the insertion order, which produces the field order the header documents.
  reply["wrappedContentKey"] = base64Encode(wrappedKey);
  reply["nonceBase"] = base64Encode(wrappedNonce);
  reply["filename"] = filename;
  reply["filesize"] = filesize;
  reply["chunkSize"] = chunkSize_;
  reply["commitment"] = base64Encode(commitment);
  return reply;
}

nlohmann::ordered_json E2EEManager::manifest(const std::string& filename,
                                             std::uint64_t filesize) const {
  nlohmann::ordered_json m;
  m["e2eeEnabled"] = true;
  m["filename"] = filename;
  m["filesize"] = filesize;
  m["chunkSize"] = chunkSize_;
  return m;
}

StreamEncryptor E2EEManager::createEncryptor(const std::string& filename, std::uint64_t filesize,
                                             std::uint64_t startChunkIndex, bool saveTags) {
  // The encryptor keeps a pointer to storage_, which is why this method is not const. It is also
  // why the encryptor must not outlive the manager.
  return StreamEncryptor(contentKey_, nonceBase_, filename, filesize, &storage_, startChunkIndex,
                         saveTags, chunkSize_);
}

std::unique_ptr<WebRTCStreamEncryptor> E2EEManager::createWebRTCEncryptor(
    const std::string& filename, std::uint64_t filesize, std::uint64_t startChunkIndex) const {
  // No storage is passed, so tags from peer-to-peer frames never appear in getTags or tagReply.
  return std::make_unique<WebRTCStreamEncryptor>(contentKey_, nonceBase_, chunkSize_, filename,
                                                 filesize, startChunkIndex);
}

std::string E2EEManager::linkFingerprint() const {
  return CryptoHelper::buildLinkFingerprint(contentKey_, crypto_);
}

std::vector<TagEntry> E2EEManager::getTags(std::string_view streamId) const {
  return storage_.load(streamId);
}

nlohmann::ordered_json E2EEManager::tagReply(std::uint64_t start, std::uint64_t count) const {
  // An empty range still gives {"tags": []}.
  nlohmann::ordered_json tags = nlohmann::ordered_json::array();
  for (const TagEntry& e : storage_.loadRange(GLOBAL_STREAM_ID, start, count)) {
    tags.push_back({{"chunkIndex", e.chunkIndex}, {"tag", e.tag}});
  }
  nlohmann::ordered_json reply;
  reply["tags"] = std::move(tags);
  return reply;
}

}  // namespace qbm::e2ee
