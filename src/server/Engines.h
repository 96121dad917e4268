#pragma once
// The per-share engines the server owns and the request handler calls: the WebRTC manager and,
// for an encrypted share, the E2EE manager. The server needs only their construction, `close`,
// and (for E2EE) the chunk size and per-download encryptors; the signalling and key-exchange
// routes downcast to the concrete engine that their own subsystem installs.
//
// Thread-safety: implementations are called from many connection threads at once and must
// guard their own state.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qbm::server {

// The three callbacks a WebRTC manager is constructed with.
struct WebRTCCallbacks {
  std::function<void(const std::string&)> print;
  std::function<void()> onDownloadComplete;
  std::function<void(std::exception_ptr)> onException;
};

// The peer-to-peer sender of one share. The base offers no transfer; its subsystem derives
// from it.
class WebRTCManager {
 public:
  explicit WebRTCManager(WebRTCCallbacks callbacks) : callbacks_(std::move(callbacks)) {}
  virtual ~WebRTCManager() = default;
  WebRTCManager(const WebRTCManager&) = delete;
  WebRTCManager& operator=(const WebRTCManager&) = delete;
  // Cancels pending sends and closes peer connections; must return within a few seconds.
  virtual void close() {}

 protected:
  WebRTCCallbacks callbacks_;
};

using WebRTCManagerFactory = std::function<std::unique_ptr<WebRTCManager>(WebRTCCallbacks)>;

// Encrypts one download's blocks in order; each result has the length of its input.
class ChunkEncryptor {
 public:
  virtual ~ChunkEncryptor() = default;
  virtual std::vector<std::byte> encryptChunk(std::span<const std::byte> plain) = 0;
};

// The encryption engine of an encrypted share.
class E2EEManager {
 public:
  virtual ~E2EEManager() = default;
  virtual std::uint64_t chunkSize() const = 0;
  virtual std::unique_ptr<ChunkEncryptor> createEncryptor(const std::string& fileName,
                                                          std::uint64_t fileSize,
                                                          std::uint64_t startChunkIndex,
                                                          bool saveTags) = 0;
};

using E2EEManagerFactory = std::function<std::unique_ptr<E2EEManager>(std::uint64_t chunkSize)>;

// Progress of one download; `update` is called per block with the bytes written so far.
class DownloadProgress {
 public:
  virtual ~DownloadProgress() = default;
  virtual void update(std::uint64_t written, bool force) = 0;
};

using ProgressFactory =
    std::function<std::unique_ptr<DownloadProgress>(std::uint64_t total, bool withBar)>;

}  // namespace qbm::server
