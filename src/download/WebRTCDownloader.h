#pragma once
// The receiving side of a transfer and the engine of `qbm download`: recognises a share link,
// tries the peer-to-peer path when the link allows it, and downloads over HTTP with Range
// resume, decrypting an encrypted share and watching the sender's status meanwhile.
//
// Owns its progress display (at most one at a time, shared between a peer-to-peer attempt and
// the HTTP fallback that follows it), during a transfer one StatusWatcher thread, and during a
// peer-to-peer attempt the attempt's thread with its helper threads (joined by close()).
// Thread-safety: one downloader serves one downloadFile call on the caller's thread; close() may
// be called from any thread once downloadFile has returned.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "download/LinkParsing.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "net/HttpClient.h"
#include "progress/Progress.h"

namespace qbm::rtc {
class PeerConnection;
}

namespace qbm::e2ee {
class E2EEClient;
}

namespace qbm::webrtc {
class CandidatePump;
class BackgroundTask;
}  // namespace qbm::webrtc

namespace qbm::download {

struct AttemptState;
using webrtc::BackgroundTask;
using webrtc::CandidatePump;

// No data reached the peer-to-peer attempt within the connection time-out.
class WebRTCConnectionTimeout : public QbmError {
 public:
  using QbmError::QbmError;
};

// The link is protected and the request carried no accepted credentials.
class AuthenticationRequired : public QbmError {
 public:
  AuthenticationRequired(const std::string& message, bool credentialsGiven)
      : QbmError(message), credentialsGiven_(credentialsGiven) {}
  // False when the request carried none at all (asking the user for a password may help).
  bool credentialsGiven() const { return credentialsGiven_; }

 private:
  bool credentialsGiven_;
};

// The link could not be probed at all ("Invalid download URL: ..."); the failure that stopped
// the probe is nested in it (std::nested_exception).
class LinkProbeError : public QbmError {
 public:
  using QbmError::QbmError;
};

using Credentials = std::optional<std::pair<std::string, std::string>>;

// What the metadata request tells about the item behind a link.
struct RemoteItem {
  std::uint64_t size = 0;
  // A share announces 0 for an item whose length is not known in advance (a folder deflated
  // while sent); such a size is never compared with anything.
  bool sizeKnown = false;
  bool generic = false;  // not a share link
  std::string name;
  std::optional<std::string> validator;  // the item's strong ETag
  bool rangesRefused = false;            // "Accept-Ranges: none"
};
using LoggerCallback = std::function<void(std::string_view)>;

// Turns a received ciphertext stream into plaintext; may return more or fewer bytes than given.
// Results live in the decryptor's reused buffer, valid until the next call.
class BodyDecryptor {
 public:
  virtual ~BodyDecryptor() = default;
  virtual std::span<const std::uint8_t> decrypt(std::span<const std::uint8_t> data) = 0;
  // What remains once the stream has ended; throws when the stream ended inside a frame.
  virtual std::span<const std::uint8_t> flush() = 0;
};

// What the key exchange yields for an encrypted share: decryptors for each transfer path.
struct EncryptionContext {
  // An HTTP body decryptor whose plaintext starts at byte `position` of the item.
  std::function<std::unique_ptr<BodyDecryptor>(std::uint64_t position)> createHTTPDecryptor;
  // A decryptor of the peer-to-peer stream (framed chunks) whose plaintext starts at `position`.
  std::function<std::unique_ptr<BodyDecryptor>(std::uint64_t position)> createWebRTCDecryptor;
  // Plaintext bytes per sealed chunk; an HTTP resume starts at a multiple of it.
  std::uint64_t chunkSize = 0;
};

// The host suffix under which the service serves the links of uploaded items.
inline constexpr std::string_view SERVICE_LINK_DOMAIN = "quillbeam.app";
// The fixed browser-like User-Agent of the download's own requests.
inline constexpr std::string_view DOWNLOAD_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

class WebRTCDownloader {
 public:
  static constexpr int CONNECTION_TIMEOUT_DEFAULT = 60;
  static constexpr int MAX_ICE_RETRIES = 5;
  static constexpr std::chrono::milliseconds ICE_IDLE_SLEEP{200};

  static constexpr std::string_view STATUS_CONNECTING = "Connecting to server";
  static constexpr std::string_view STATUS_REQUESTING = "Requesting connection";
  static constexpr std::string_view STATUS_SETUP_WEBRTC = "Setting up WebRTC";
  static constexpr std::string_view STATUS_ESTABLISHING = "Establishing connection";
  static constexpr std::string_view STATUS_NEGOTIATING = "Negotiating connection";
  static constexpr std::string_view STATUS_WAITING_CHANNEL = "Waiting for data channel";
  static constexpr std::string_view STATUS_DOWNLOADING = "Downloading";
  static constexpr std::string_view STATUS_HTTP_DOWNLOAD = "HTTP download";
  static constexpr std::string_view STATUS_HTTP_FALLBACK = "HTTP fallback";
  static constexpr std::string_view STATUS_FILE_COMPLETE = "File already downloaded";
  static constexpr std::string_view STATUS_METADATA = "Getting file metadata";

  // Reads the WEBRTC_CLI_* switches; a non-integer time-out or stall count throws.
  explicit WebRTCDownloader(LoggerCallback loggerCallback);
  virtual ~WebRTCDownloader();
  WebRTCDownloader(const WebRTCDownloader&) = delete;
  WebRTCDownloader& operator=(const WebRTCDownloader&) = delete;

  // Downloads `url` to `outputPath` (a directory, a file path, or the working directory) and
  // answers the written file's path.
  std::string downloadFile(const std::string& url, const std::optional<std::string>& outputPath,
                           const Credentials& credentials, bool resume);
  void close();

  // Link parsing with the two probes; a link nothing recognises becomes a generic URL.
  URLInfo extractURLInfo(const std::string& link, const Credentials& credentials);
  net::Headers createAuthHeaders(const Credentials& credentials) const;
  net::Headers makeHeaders(const Credentials& credentials, const net::Headers& extra = {},
                            bool userAgent = true) const;
  // HEAD without redirects (10 s); a status of 400 or above throws net::HttpStatusError.
  net::Headers sendHTTPHead(const std::string& url, const net::Headers& headers);
  // (size, file name) of the item behind `url`.
  std::pair<std::uint64_t, std::string> getRemoteMetadata(const std::string& url,
                                                            const net::Headers& headers,
                                                            bool isGenericURL);
  RemoteItem getRemoteItem(const std::string& url, const net::Headers& headers,
                            bool isGenericURL);
  std::string resolveOutputPath(const std::optional<std::string>& outputPath,
                                 const std::string& fileName) const;
  std::uint64_t handleResumeLogic(const std::string& filePath, std::uint64_t remoteSize,
                                   bool allowResume) const;
  // Where a download to `filePath` starts: 0 (an old file removed), the length of a partial
  // file of the same item, or the item's size when the file is complete. A partial file of
  // another item (its remembered validator differs) starts over; a local file larger than the
  // item throws.
  std::uint64_t handleResumeLogic(const std::string& filePath, const RemoteItem& remote,
                                   bool allowResume) const;
  // The 32-byte content key of an uploaded item: from the link's fragment, else asked for.
  virtual std::vector<std::uint8_t> _getUploadModeEncryptionKey(std::string_view urlFragment);

 protected:
  struct TransferRequest {
    std::string link;
    std::optional<std::string> outputPath;
    Credentials credentials;
    bool resume = false;
    const EncryptionContext* encryption = nullptr;
    const URLInfo* info = nullptr;
  };

  std::string downloadViaHTTP(const TransferRequest& request, bool forceResume);
  // The peer-to-peer attempt; throws on any failure so the caller falls back to HTTP.
  virtual std::string _downloadViaWebRTC(const TransferRequest& request);
  std::string fallbackToHTTP(const TransferRequest& request, const std::exception_ptr& error);

  // Receive path of the peer-to-peer attempt (WebRTCReceive.cpp). The attempt runs on its own
  // thread; the peer connection's callbacks run on the connection's loop thread and meet the
  // attempt in the AttemptState, whose mutex also guards the progress display while the
  // attempt runs.
  std::string runWebRTCAttempt(const TransferRequest& request,
                                const std::shared_ptr<AttemptState>& state);
  std::shared_ptr<AttemptState> setupDataChannelHandling(
      rtc::PeerConnection& peerConnection, const std::string& outputPath, std::uint64_t size,
      const std::string& baseURL, const std::string& peerId, const net::Headers& headers,
      std::uint64_t resumePosition, const EncryptionContext* encryption,
      std::shared_ptr<AttemptState> state);
  std::unique_ptr<CandidatePump> pumpLocalIceCandidates(rtc::PeerConnection& peerConnection,
                                                         const std::string& baseURL,
                                                         const std::string& peerId,
                                                         const net::Headers& headers);
  void pollRemoteIceCandidates(rtc::PeerConnection& peerConnection, const std::string& baseURL,
                                const std::string& peerId, const net::Headers& headers,
                                BackgroundTask& task);
  void notifyCompletionSafely(const std::string& baseURL, const std::string& peerId,
                               const net::Headers& headers);
  // One data-channel message (binary bytes or a text), on the connection's loop thread.
  void handleChannelMessage(const std::shared_ptr<AttemptState>& state,
                             std::variant<std::vector<std::byte>, std::string> message);
  // Records the error, closes the output file and sets the error event; the state's mutex held.
  void failDownload(AttemptState& state, std::exception_ptr error);
  void cancelTasks(std::vector<BackgroundTask*> tasks);
  // Waits for the attempt in slices of `interval`; Ctrl+C between slices throws UserInterrupt.
  std::string waitFutureInterruptibly(
      std::future<std::string>& pending,
      std::chrono::milliseconds interval = std::chrono::milliseconds(500));
  // A JSON request of the signalling and status endpoints: (body, status). 204 and 404 answer
  // without error and with a null body; another status of 400 or above throws
  // net::HttpStatusError. A reply that is not JSON comes back as a JSON string.
  std::pair<nlohmann::json, long> sendHTTPRequest(net::HttpClient& client, const std::string& url,
                                                   const std::string& method,
                                                   const std::optional<nlohmann::json>& data,
                                                   const net::Headers& headers,
                                                   std::chrono::milliseconds timeout);

  progress::Progress& ensureProgress(std::uint64_t size, std::string_view description,
                                      std::uint64_t position);
  void updateProgressStatus(std::string_view description);
  void finishProgress(bool complete);
  std::string finishAlreadyComplete(std::uint64_t size, const std::string& path);

  void print(std::string_view line) const { loggerCallback_(line); }
  const kernel::Logger& logger() const { return logger_; }
  int connectionTimeout() const { return connectionTimeout_; }

  // Fault-injection switches of the peer-to-peer attempt.
  bool disableHttpFallback_ = false;
  bool simulateStall_ = false;
  std::uint64_t stallAfterBytes_ = 50000;
  bool simulateIceFailure_ = false;
  bool simulateConnectionHang_ = false;

 private:
  // Fetches the body from `position` on; when the server answers with the whole item instead
  // (it changed: If-Range failed), starts the file over and updates `remote`.
  std::uint64_t receiveBody(const TransferRequest& request, const std::string& bodyURL,
                            const std::string& outputFile, std::uint64_t position,
                            RemoteItem& remote, bool ownsProgress);

  LoggerCallback loggerCallback_;
  kernel::Logger logger_;
  int connectionTimeout_ = CONNECTION_TIMEOUT_DEFAULT;
  std::unique_ptr<progress::Progress> progress_;
  std::unique_ptr<net::HttpClient> probeClient_;
  // The encryption client of the download, made on first use; its decryptors call back into it.
  std::unique_ptr<e2ee::E2EEClient> e2eeClient_;
  std::optional<EncryptionContext> encryption_;
  // The attempt's thread, and helper threads (completion notices) still running when their
  // attempt ended; all joined by close().
  std::thread attemptThread_;
  std::vector<std::thread> lingeringThreads_;
};

// Message of an error as the download reports it.
std::string describe(const std::exception_ptr& error);

}  // namespace qbm::download
