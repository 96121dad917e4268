/*
 * Seals and opens header-less chunks for the HTTP stream. StreamEncryptor keeps a running chunk
 * index that each encrypt call uses and then advances, so chunks must arrive in order from
 * startChunkIndex. It also files qualifying tags in the tag store under GLOBAL_STREAM_ID.
 * StreamDecryptor keeps no position and takes index and tag with each call. Both derive the nonce
 * and associated data from the index, calling buildAAD with true where the framer passes false.
 */
#include "e2ee/StreamEncryptor.h"

#include <array>

#include "e2ee/CryptoHelper.h"
#include "e2ee/E2EEConstants.h"

namespace qbm::e2ee {

StreamEncryptor::StreamEncryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                                 std::uint64_t filesize, TagStore* tagStore,
                                 std::uint64_t startChunkIndex, bool saveTags,
                                 std::uint64_t chunkSize)
    : nonceBase_(nonceBase.toBytes()),
      filename_(std::move(filename)),
      filesize_(filesize),
      tagStore_(tagStore),
      chunkIndex_(startChunkIndex),
      saveTags_(saveTags),
      chunkSize_(chunkSize),
      cipher_(contentKey) {}

Bytes StreamEncryptor::encryptChunk(ByteView plaintext) {
  Bytes data = plaintext.toBytes();
  encryptChunkInPlace(data);
  return data;
}

void StreamEncryptor::encryptChunkInPlace(std::span<std::uint8_t> data) {
  // The same span is passed as input and output, so the ciphertext overwrites the plaintext.
  encryptChunkInto(std::span<const std::uint8_t>(data), data);
}

void StreamEncryptor::encryptChunkInto(ByteView plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size()) {
    throw E2EEError("Output of " + std::to_string(out.size()) + " bytes for a chunk of " +
                    std::to_string(plaintext.size()));
  }
  const Nonce nonce = CryptoHelper::buildNonce(nonceBase_, chunkIndex_);
  const Bytes aad = CryptoHelper::buildAAD(filename_, filesize_, chunkIndex_, true);
  std::array<std::uint8_t, GCM_TAG_LENGTH> tag{};
  cipher_.seal(std::span<const std::uint8_t>(nonce), aad, plaintext.span(), out, tag);
  // Tags are stored only for a full chunk or the one that ends the file. With 1,000-byte chunks
  // and a 2,500-byte file, index 2 with 500 bytes gives 2*1,000+500 = 2,500 and is stored; a short
  // chunk elsewhere is not.
  const bool wholeChunk = out.size() == chunkSize_;
  const bool lastChunk = chunkIndex_ * chunkSize_ + out.size() == filesize_;
  if (saveTags_ && tagStore_ != nullptr && (wholeChunk || lastChunk)) {
    tagStore_->save(GLOBAL_STREAM_ID, chunkIndex_, std::span<const std::uint8_t>(tag));
  }
  // The index advances after every successful seal, whether or not the tag was stored. A throwing
  // seal leaves it unchanged.
  ++chunkIndex_;
}

StreamDecryptor::StreamDecryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                                 std::uint64_t filesize)
    : nonceBase_(nonceBase.toBytes()),
      filename_(std::move(filename)),
      filesize_(filesize),
      cipher_(contentKey) {}

Bytes StreamDecryptor::decryptChunk(std::uint64_t chunkIndex, ByteView ciphertext,
                                    ByteView tag) const {
  Bytes out;
  decryptChunkInto(chunkIndex, ciphertext, tag, out);
  return out;
}

void StreamDecryptor::decryptChunkInto(std::uint64_t chunkIndex, ByteView ciphertext, ByteView tag,
                                       Bytes& out) const {
  const Nonce nonce = CryptoHelper::buildNonce(nonceBase_, chunkIndex);
  const Bytes aad = CryptoHelper::buildAAD(filename_, filesize_, chunkIndex, true);
  // Plaintext is appended after what `out` already holds, and `out` is cut back on failure, so a
  // rejected chunk leaves the buffer as it was.
  const std::size_t start = out.size();
  out.resize(start + ciphertext.size());
  try {
    cipher_.open(std::span<const std::uint8_t>(nonce), aad, ciphertext.span(), tag,
                 std::span(out.data() + start, ciphertext.size()));
  } catch (...) {
    out.resize(start);
    throw;
  }
}

}  // namespace qbm::e2ee
