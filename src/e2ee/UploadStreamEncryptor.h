#pragma once
// Encryption of an upload (HTTP form, struct-form associated data): seals each chunk, collects
// the tag entries that are sent along with the upload, and gives the texts the user and the
// service need (Base64 key and nonce base, commitment).
//
// Owns its keys, prepared cipher and tag list. Thread-safety: one upload, one thread; the upload
// pipeline seals chunks on the thread that reads them.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2ee/AesGcm.h"
#include "e2ee/Bytes.h"
#include "e2ee/CryptoInterface.h"
#include "e2ee/TagStore.h"

namespace qbm::e2ee {

class UploadStreamEncryptor {
 public:
  UploadStreamEncryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                        std::uint64_t filesize, std::uint64_t chunkSize);
  UploadStreamEncryptor(UploadStreamEncryptor&&) = default;
  UploadStreamEncryptor& operator=(UploadStreamEncryptor&&) = default;
  ~UploadStreamEncryptor() { wipe(contentKey_); }

  // Seals the chunk of `explicitChunkIndex`, or of the internal counter (which then advances).
  // A chunk whose tag was restored from a resumed upload is sealed again (deterministically, so
  // the tag matches); should it not match (the bytes differ from the first session), the entry
  // takes the new tag, since the new ciphertext is what the service will hold.
  Bytes encryptChunk(ByteView plaintext, std::optional<std::uint64_t> explicitChunkIndex = {});

  // Tag entries sorted by chunk index.
  const std::vector<TagEntry>& tags();
  // Replaces the list (restoring a resumed upload's state).
  void setTags(std::vector<TagEntry> tags);

  std::string getContentKeyBase64() const;
  std::string getNonceBaseBase64() const;
  // Base64 of the commitment over the key, the upload chunk size, the size and the name.
  std::string buildCommitment() const;
  // The entry of the 1-based `chunkNumber`, if any.
  std::optional<TagEntry> getTagForChunk(std::uint64_t chunkNumber) const;

 private:
  Bytes contentKey_;
  Bytes nonceBase_;
  std::string filename_;
  std::uint64_t filesize_;
  std::uint64_t chunkSize_;
  std::uint64_t nextIndex_ = 0;
  std::vector<TagEntry> tags_;
  std::set<std::uint64_t> indices_;  // chunk indices present in tags_
  bool sorted_ = true;
  AesGcm cipher_;
  CryptoInterface crypto_;
};

}  // namespace qbm::e2ee
