/*
 * Seals upload chunks with AES-GCM, using a nonce built from the nonce base and chunk index and
 * associated data built from name, size and index. It keeps one tag entry per chunk index.
 * encryptChunk adds or corrects entries and marks the list unsorted. tags() sorts the list on
 * demand, and getTagForChunk binary-searches only while the list is known to be sorted. setTags
 * replaces the whole list, so calling it after chunks are sealed would drop their entries.
 */
#include "e2ee/UploadStreamEncryptor.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "e2ee/CryptoHelper.h"
#include "e2ee/E2EEConstants.h"
#include "kernel/Logging.h"

namespace qbm::e2ee {

UploadStreamEncryptor::UploadStreamEncryptor(ByteView contentKey, ByteView nonceBase,
                                             std::string filename, std::uint64_t filesize,
                                             std::uint64_t chunkSize)
    : contentKey_(contentKey.toBytes()),
      nonceBase_(nonceBase.toBytes()),
      filename_(std::move(filename)),
      filesize_(filesize),
      chunkSize_(chunkSize),
      cipher_(contentKey) {}

Bytes UploadStreamEncryptor::encryptChunk(ByteView plaintext,
                                          std::optional<std::uint64_t> explicitChunkIndex) {
  // An explicit index leaves the counter alone. Example: with the counter at 3, sealing explicit
  // chunk 7 leaves the next counter-driven chunk at 3.
  const std::uint64_t index = explicitChunkIndex.value_or(nextIndex_);
  const Nonce nonce = CryptoHelper::buildNonce(nonceBase_, index);
  const Bytes aad = CryptoHelper::buildAAD(filename_, filesize_, index, true);
  Bytes data = plaintext.toBytes();
  std::array<std::uint8_t, GCM_TAG_LENGTH> tag{};
  // The ciphertext overwrites the copied plaintext and keeps its length; the tag goes to its own
  // 16-byte array.
  cipher_.seal(std::span<const std::uint8_t>(nonce), aad, data, data, tag);
  std::string tagText = base64Encode(std::span<const std::uint8_t>(tag));

  // indices_ answers the duplicate test without scanning tags_. A restored entry whose tag already
  // equals the new one is left as it is and nothing is logged.
  if (indices_.contains(index)) {
    auto it = std::find_if(tags_.begin(), tags_.end(),
                           [index](const TagEntry& e) { return e.chunkIndex == index; });
    if (it != tags_.end() && it->tag != tagText) {
      kernel::getLogger("E2EE")->warn(
          "Restored tag of chunk {} does not match its bytes; using the new tag", index);
      it->tag = std::move(tagText);
    }
  } else {
    tags_.push_back(TagEntry{index, std::move(tagText)});
    indices_.insert(index);
    // An append can break the chunk order, so tags() must sort before returning and getTagForChunk
    // must fall back to a linear scan.
    sorted_ = false;
  }
  if (!explicitChunkIndex) ++nextIndex_;
  return data;
}

const std::vector<TagEntry>& UploadStreamEncryptor::tags() {
  if (!sorted_) {
    std::sort(tags_.begin(), tags_.end(),
              [](const TagEntry& a, const TagEntry& b) { return a.chunkIndex < b.chunkIndex; });
    sorted_ = true;
  }
  return tags_;
}

void UploadStreamEncryptor::setTags(std::vector<TagEntry> tags) {
  tags_ = std::move(tags);
  indices_.clear();
  for (const TagEntry& e : tags_) indices_.insert(e.chunkIndex);
  sorted_ = false;
}

std::string UploadStreamEncryptor::getContentKeyBase64() const { return base64Encode(contentKey_); }

std::string UploadStreamEncryptor::getNonceBaseBase64() const { return base64Encode(nonceBase_); }

std::string UploadStreamEncryptor::buildCommitment() const {
  return base64Encode(
      CryptoHelper::buildCommitment(contentKey_, chunkSize_, filesize_, filename_, crypto_));
}

std::optional<TagEntry> UploadStreamEncryptor::getTagForChunk(std::uint64_t chunkNumber) const {
  // Chunk numbers are 1-based, so number 1 maps to index 0. Number 0 has no entry, and subtracting
  // 1 from it would wrap to the largest index.
  if (chunkNumber == 0) return std::nullopt;
  const std::uint64_t index = chunkNumber - 1;
  // lower_bound is only valid on a sorted list, and this const method cannot sort, so an unsorted
  // list is scanned linearly instead.
  if (sorted_) {
    const auto it =
        std::lower_bound(tags_.begin(), tags_.end(), index,
                         [](const TagEntry& e, std::uint64_t i) { return e.chunkIndex < i; });
    if (it != tags_.end() && it->chunkIndex == index) return *it;
    return std::nullopt;
  }
  for (const TagEntry& e : tags_) {
    if (e.chunkIndex == index) return e;
  }
  return std::nullopt;
}

}  // namespace qbm::e2ee
