#pragma once
// Chunk sealing of the HTTP form: the body is the bare ciphertext (as long as the plaintext) and
// each chunk's tag goes to a tag store. Associated data is the struct form.
//
// Each object owns its key copy and a prepared cipher and borrows the tag store, which must
// outlive it. Thread-safety: one response (or download), one thread.

#include <cstdint>
#include <span>
#include <string>

#include "e2ee/AesGcm.h"
#include "e2ee/Bytes.h"
#include "e2ee/TagStore.h"

namespace qbm::e2ee {

class StreamEncryptor {
 public:
  // `startChunkIndex` is the index of the first chunk this encryptor seals (range start divided
  // by the chunk size). Tags are saved only with `saveTags` and only for pieces that are a whole
  // chunk or the item's real last chunk: a piece cut short by a range end has a tag that no
  // receiver can use, and storing it would replace the chunk's good tag.
  StreamEncryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                  std::uint64_t filesize, TagStore* tagStore, std::uint64_t startChunkIndex,
                  bool saveTags, std::uint64_t chunkSize);

  // Seals the next chunk and returns its ciphertext only.
  Bytes encryptChunk(ByteView plaintext);
  // Seals the next chunk in place.
  void encryptChunkInPlace(std::span<std::uint8_t> data);
  // Seals the next chunk into `out`, exactly as long as `plaintext` (the sharing server's reused
  // outgoing buffer, not initialised first).
  void encryptChunkInto(ByteView plaintext, std::span<std::uint8_t> out);

  std::uint64_t nextChunkIndex() const { return chunkIndex_; }

 private:
  Bytes nonceBase_;
  std::string filename_;
  std::uint64_t filesize_;
  TagStore* tagStore_;
  std::uint64_t chunkIndex_;
  bool saveTags_;
  std::uint64_t chunkSize_;
  AesGcm cipher_;
};

class StreamDecryptor {
 public:
  StreamDecryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                  std::uint64_t filesize);

  // Opens one chunk; raises CryptoError when it does not authenticate.
  Bytes decryptChunk(std::uint64_t chunkIndex, ByteView ciphertext, ByteView tag) const;
  // Appends the plaintext to `out`; on failure `out` is left as it was.
  void decryptChunkInto(std::uint64_t chunkIndex, ByteView ciphertext, ByteView tag,
                        Bytes& out) const;

 private:
  Bytes nonceBase_;
  std::string filename_;
  std::uint64_t filesize_;
  AesGcm cipher_;
};

}  // namespace qbm::e2ee
