/*
 * Adapts the process-wide e2ee::E2EEManager to the server's abstract encryption interfaces. The
 * factory makes one ShareE2EEEngine per call, and each engine borrows the manager returned by
 * getInstance. The engine passes manifest, key-exchange and tag queries straight to the manager.
 * It wraps the manager's stream encryptors in BodyEncryptor for HTTP bodies or FrameEncryptor for
 * peer-to-peer frames. Each wrapper owns one OutgoingBuffer, so the span a chunk call returns is
 * only good until the next call on that same wrapper.
 */
#include "app/E2EEEngine.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "e2ee/E2EEConstants.h"
#include "e2ee/E2EEManager.h"

namespace qbm::app {
namespace {

// Views the same memory as uint8_t without copying, because the e2ee calls take uint8_t spans; the
// size stays the same because both element types are one byte wide.
std::span<const std::uint8_t> asBytes(std::span<const std::byte> data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

// One outgoing buffer reused for every block of a transfer: a fresh 256 KiB buffer per block
// costs page faults and a copy, and the cipher writes every byte, so it is never initialised.
class OutgoingBuffer {
 public:
  // The buffer only grows. A larger request replaces it and drops the old contents, while a
  // smaller one reuses it and returns just the first `size` bytes. For example, blocks of 256 KiB
  // followed by a last block of 10 KiB allocate once.
  std::span<std::uint8_t> take(std::size_t size) {
    if (size > capacity_) {
      bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      capacity_ = size;
    }
    return {bytes_.get(), size};
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

// One HTTP response's sealing: the ciphertext has the plaintext's length, the tag goes to the
// manager's tag store.
class BodyEncryptor final : public server::ChunkEncryptor {
 public:
  explicit BodyEncryptor(e2ee::StreamEncryptor encryptor) : encryptor_(std::move(encryptor)) {}

  // The sealed output has exactly the plaintext's length and lives in out_. The caller must send
  // it before encrypting the next chunk, which overwrites it.
  std::span<const std::byte> encryptChunk(std::span<const std::byte> plain) override {
    const std::span<std::uint8_t> sealed = out_.take(plain.size());
    encryptor_.encryptChunkInto(e2ee::ByteView(asBytes(plain)), sealed);
    return std::as_bytes(sealed);
  }

 private:
  e2ee::StreamEncryptor encryptor_;
  OutgoingBuffer out_;
};

// One peer-to-peer transfer's framing: one frame per plaintext chunk.
class FrameEncryptor final : public server::MessageEncryptor {
 public:
  explicit FrameEncryptor(std::unique_ptr<e2ee::WebRTCStreamEncryptor> encryptor)
      : encryptor_(std::move(encryptor)) {}

  // frameSize maps the plaintext length to the frame length before the encryptor fills the buffer.
  // The returned frame is reused on the next call, just like BodyEncryptor's output.
  std::span<const std::byte> processChunk(std::span<const std::byte> plain) override {
    const std::span<std::uint8_t> frame =
        out_.take(e2ee::WebRTCStreamEncryptor::frameSize(plain.size()));
    encryptor_->processChunkTo(e2ee::ByteView(asBytes(plain)), frame);
    return std::as_bytes(frame);
  }

 private:
  std::unique_ptr<e2ee::WebRTCStreamEncryptor> encryptor_;
  OutgoingBuffer out_;
};

class ShareE2EEEngine final : public server::EncryptionEngine {
 public:
  explicit ShareE2EEEngine(e2ee::E2EEManager& manager) : manager_(manager) {}

  // Reports the manager's chunk size rather than the factory argument, so every engine agrees with
  // the manager that seals the data.
  std::uint64_t chunkSize() const override { return manager_.chunkSize(); }

  std::unique_ptr<server::ChunkEncryptor> createEncryptor(const std::string& fileName,
                                                          std::uint64_t fileSize,
                                                          std::uint64_t startChunkIndex,
                                                          bool saveTags) override {
    // saveTags goes through to the manager unchanged; the encryptor the manager returns is moved
    // into a BodyEncryptor.
    return makeBodyEncryptor(
        manager_.createEncryptor(fileName, fileSize, startChunkIndex, saveTags));
  }

  std::unique_ptr<server::MessageEncryptor> createWebRTCEncryptor(
      const std::string& fileName, std::uint64_t fileSize, std::uint64_t startChunkIndex) override {
    return makeFrameEncryptor(manager_.createWebRTCEncryptor(fileName, fileSize, startChunkIndex));
  }

  nlohmann::ordered_json manifest(const std::string& fileName,
                                  std::uint64_t fileSize) const override {
    return manager_.manifest(fileName, fileSize);
  }

  nlohmann::ordered_json handleInit(const std::string& publicKeyPEM, const std::string& fileName,
                                    std::uint64_t fileSize) const override {
    return manager_.handleInit(publicKeyPEM, fileName, fileSize);
  }

  nlohmann::ordered_json tagReply(std::uint64_t start, std::uint64_t count) const override {
    return manager_.tagReply(start, count);
  }

 private:
  // A reference, not ownership: destroying the engine leaves the manager and its key in place.
  e2ee::E2EEManager& manager_;  // process-wide; outlives every engine
};

}  // namespace

std::unique_ptr<server::ChunkEncryptor> makeBodyEncryptor(e2ee::StreamEncryptor encryptor) {
  return std::make_unique<BodyEncryptor>(std::move(encryptor));
}

std::unique_ptr<server::MessageEncryptor> makeFrameEncryptor(
    std::unique_ptr<e2ee::WebRTCStreamEncryptor> encryptor) {
  return std::make_unique<FrameEncryptor>(std::move(encryptor));
}

server::EncryptionEngineFactory makeEncryptionEngineFactory() {
  // Each call builds a new engine, but every engine refers to the manager instance that
  // getInstance returns for this chunk size.
  return [](std::uint64_t chunkSize) -> std::unique_ptr<server::EncryptionEngine> {
    return std::make_unique<ShareE2EEEngine>(e2ee::E2EEManager::getInstance(chunkSize));
  };
}

// Result is "#", then LINK_FINGERPRINT_PREFIX, then the manager's link fingerprint.
std::string shareLinkFragment(std::uint64_t chunkSize) {
  // Appended piece by piece: GCC 12's -Wrestrict misfires on "#" + std::string(...).
  std::string fragment(1, '#');
  fragment += e2ee::LINK_FINGERPRINT_PREFIX;
  fragment += e2ee::E2EEManager::getInstance(chunkSize).linkFingerprint();
  return fragment;
}

}  // namespace qbm::app
