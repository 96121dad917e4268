#pragma once
// The per-share engines the server owns and the request handler calls: the peer engine and, for
// an encrypted share, the encryption engine. The server needs only their construction, `close`,
// and (for E2EE) the chunk size, per-download encryptors and the encryption routes' answers; the
// signalling routes downcast to the concrete engine that their own subsystem installs.
//
// Thread-safety: implementations are called from many connection threads at once and must
// guard their own state.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qbm::server {

class EncryptionEngine;

// The three callbacks a peer engine is constructed with.
struct WebRTCCallbacks {
  std::function<void(const std::string&)> print;
  std::function<void()> onDownloadComplete;
  std::function<void(std::exception_ptr)> onException;
};

// A peer engine refuses to create offers by policy; the offer route answers 403 with `reason()`.
class WebRTCDisabledError : public std::runtime_error {
 public:
  static constexpr const char* DEFAULT_REASON = "WebRTC connections are disabled by server policy";
  explicit WebRTCDisabledError(const std::string& reason = DEFAULT_REASON)
      : std::runtime_error(reason) {}
  std::string reason() const { return what(); }
};

// Candidate polling named a peer the peer engine does not know; the route answers 404.
class UnknownPeerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the offer route hands to the peer engine.
struct WebRTCOfferRequest {
  std::filesystem::path path;         // the shared item
  std::uint64_t size = 0;             // its size, 0 when unknown
  std::string browserHint;            // "firefox", "chrome", "edge", "safari" or "unknown"
  std::uint64_t offset = 0;           // resume position
  // The share's engine when encrypted, else null; it outlives the peer engine.
  EncryptionEngine* encryption = nullptr;
  std::string clientAddress;          // the requesting connection's IP (the tunnel's when relayed)
};

// The peer-to-peer sender of one share. The base offers no transfer (every signalling operation
// fails); its subsystem derives from it. The signalling operations are called from connection
// threads and block until the peer engine has answered.
class PeerEngine {
 public:
  explicit PeerEngine(WebRTCCallbacks callbacks) : callbacks_(std::move(callbacks)) {}
  virtual ~PeerEngine() = default;
  PeerEngine(const PeerEngine&) = delete;
  PeerEngine& operator=(const PeerEngine&) = delete;
  // Cancels pending sends and closes peer connections; must return within a few seconds, also
  // when called from inside one of the peer engine's own callbacks.
  virtual void close() {}

  // {"type": "offer", "sdp", "peerId"}; throws WebRTCDisabledError when refused by policy.
  virtual nlohmann::json createOffer(const WebRTCOfferRequest& /*request*/) { unavailable(); }
  // The receiver's answer, candidate and completion report: "OK", or "skip" for an unknown peer.
  virtual std::string setAnswer(const nlohmann::json& /*body*/) { unavailable(); }
  virtual std::string addCandidate(const nlohmann::json& /*body*/) { unavailable(); }
  virtual std::string notifyDownloadComplete(const nlohmann::json& /*body*/) { unavailable(); }
  // The answer to a completion report has been written: counting the download (which may end
  // the share and cut open connections) no longer loses that answer.
  virtual void completionAnswered(const std::string& /*peerId*/) {}
  // The oldest queued sender candidate, nothing when none is queued; throws UnknownPeerError.
  virtual std::optional<nlohmann::json> getCandidates(const std::string& /*peerId*/) {
    unavailable();
  }

 protected:
  WebRTCCallbacks callbacks_;

 private:
  [[noreturn]] static void unavailable() {
    throw std::runtime_error("WebRTC is not available on this server");
  }
};

using PeerEngineFactory = std::function<std::unique_ptr<PeerEngine>(WebRTCCallbacks)>;

// Encrypts one download's blocks in order; each result has the length of its input and lives in
// the encryptor's own outgoing buffer, valid until the next call (no buffer per block).
class ChunkEncryptor {
 public:
  virtual ~ChunkEncryptor() = default;
  virtual std::span<const std::byte> encryptChunk(std::span<const std::byte> plain) = 0;
};

// Turns the plaintext chunks of one peer-to-peer transfer into the messages to send (each a
// self-describing frame, longer than its input), each valid until the next call.
class MessageEncryptor {
 public:
  virtual ~MessageEncryptor() = default;
  virtual std::span<const std::byte> processChunk(std::span<const std::byte> plain) = 0;
};

// The encryption engine of an encrypted share: per-download encryptors and the bodies of the
// three encryption routes. JSON answers are returned ready to send; the handler only frames them.
class EncryptionEngine {
 public:
  virtual ~EncryptionEngine() = default;
  virtual std::uint64_t chunkSize() const = 0;
  virtual std::unique_ptr<ChunkEncryptor> createEncryptor(const std::string& fileName,
                                                          std::uint64_t fileSize,
                                                          std::uint64_t startChunkIndex,
                                                          bool saveTags) = 0;
  // Frames of a transfer that starts at chunk `startChunkIndex`; its processChunk takes whole
  // chunks (or the item's last one) only and throws on anything else.
  virtual std::unique_ptr<MessageEncryptor> createWebRTCEncryptor(
      const std::string& fileName, std::uint64_t fileSize, std::uint64_t startChunkIndex) = 0;
  // {"e2eeEnabled": true, "filename", "filesize", "chunkSize"} for the item.
  virtual nlohmann::ordered_json manifest(const std::string& fileName,
                                          std::uint64_t fileSize) const = 0;
  // The key-exchange reply for a receiver's RSA public key (PEM); throws on a malformed key.
  virtual nlohmann::ordered_json handleInit(const std::string& publicKeyPEM,
                                            const std::string& fileName,
                                            std::uint64_t fileSize) const = 0;
  // {"tags": [...]} for the chunk indices in [start, start + count), ascending.
  virtual nlohmann::ordered_json tagReply(std::uint64_t start, std::uint64_t count) const = 0;
};

using EncryptionEngineFactory =
    std::function<std::unique_ptr<EncryptionEngine>(std::uint64_t chunkSize)>;

// Progress of one download; `update` is called per block with the bytes written so far.
class DownloadProgress {
 public:
  virtual ~DownloadProgress() = default;
  virtual void update(std::uint64_t written, bool force) = 0;
};

using ProgressFactory =
    std::function<std::unique_ptr<DownloadProgress>(std::uint64_t total, bool withBar)>;

}  // namespace qbm::server
