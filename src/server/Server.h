#pragma once
// The loopback HTTP server of one share: accepts connections on 127.0.0.1 and runs one
// DownloadHandler per connection on its own thread; counts completed downloads, stops at the
// download limit or the time-out, and owns the share's WebRTC and E2EE engines.
//
// Threads: `start` runs the accept loop on the caller's thread (polling every 0.5 s for a stop
// request and for Ctrl+C); one detached thread per connection; one time-out checker thread when
// `timeout` > 0. `shutdown`, `doAfterDownload`, `lastError` and the client-log session set may be
// used from any thread; `shutdown` never from the accept-loop thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/UniqueFd.h"
#include "server/AuthMixin.h"
#include "server/Engines.h"
#include "server/SharedItem.h"

namespace qbm::server {

class DownloadHandler;
class Server;
class Socket;

// Answer of a remote fetch of a support script.
struct RemoteFetchResult {
  long status = 0;
  std::string body;
  std::string contentType;
};
// GET `url` with extra headers and a time-out; throws on a transport failure.
using RemoteFetcher = std::function<RemoteFetchResult(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::seconds timeout)>;

// Switches of the download page and the client-log route, taken from the environment when the
// settings are made (each is on only for the text "True"); the page's query may override some of
// them for one request.
struct PageSwitches {
  bool debug = false;              // JS_DEBUG: the page logs to the browser console
  bool clientLogToServer = false;  // JS_LOG_TO_SERVER_DEBUG: the page posts its log to /debug/log
  bool webrtcDisabled = false;     // DISABLE_WEBRTC: the page downloads over HTTP only
  bool streamSaverBlob = false;    // STREAMSAVER_BLOB: the page assembles the file in memory

  static PageSwitches fromEnvironment();
};

// Program-wide values the server reads; the start-up code fills them from the settings.
struct ServerSettings {
  std::filesystem::path baseDir;  // static files (and static/index.html) live below it
  // Read on every page request: an add-on may replace them while the share runs.
  std::function<std::string()> staticServer = [] { return std::string("."); };
  std::function<std::string()> copyright = [] { return std::string(); };
  std::function<std::string()> footerMessageHtml = [] { return std::string(); };
  PageSwitches pageSwitches = PageSwitches::fromEnvironment();
  std::uint64_t chunkSize = 262144;
  bool cliMode = true;
  std::function<void(const std::string&)> print;  // console line printer (flushed)
  ItemOpener openItem;                            // default: the source readers
  RemoteFetcher fetchRemote;                      // absent: remote scripts answer 502
  ProgressFactory progress;                       // absent: no progress display
  // Longest wait for a complete request head before the connection is closed.
  std::chrono::milliseconds requestHeadTimeout{30000};
  // A connection kept open after a small answer (see DownloadHandler::keepAlivePaths) is closed
  // when its next request head is not complete within this time, and after this many answers:
  // a client cannot hold a connection thread for ever.
  std::chrono::milliseconds keepAliveIdleTimeout{15000};
  std::uint32_t keepAliveMaxRequests = 1000;
  // A recipient that takes no bytes for this long loses its connection.
  std::chrono::milliseconds sendIdleTimeout{60000};
  // How long a stopped server still waits for connections whose answer was delivered to close
  // (their bytes may still be on their way through the tunnel).
  std::chrono::milliseconds drainTimeout{300000};
  // Failed Basic-auth attempts a client address may make at once, and the pace at which it earns
  // a further one.
  std::uint32_t authFailureBurst = 20;
  std::chrono::milliseconds authFailureRefill{1000};
};

// Builds the handler of one connection (a refinement wraps the previous factory).
using HandlerFactory = std::function<std::unique_ptr<DownloadHandler>(Server&)>;

struct ServerParams {
  std::uint16_t port = 0;  // 0: the system picks one (see Server::port)
  std::filesystem::path directory;
  std::string file;
  std::string uid;
  std::string domain;
  HandlerFactory handlerFactory;              // default: DownloadHandler
  PeerEngineFactory peerEngineFactory;        // default: the base PeerEngine
  EncryptionEngineFactory encryptionEngineFactory;  // required when e2eeEnabled
  std::uint64_t maxDownloads = 0;
  std::chrono::seconds timeout{0};
  std::optional<std::string> authUser;
  std::optional<std::string> authPassword;
  bool enableWebRTC = true;
  bool e2eeEnabled = false;
};

// `start` fails with this when an add-on set `error` during serving.
class ServerFailedError : public std::runtime_error {
 public:
  ServerFailedError() : std::runtime_error("") {}
};

class Server {
 public:
  static constexpr std::chrono::milliseconds POLL_INTERVAL{500};

  // Binds and listens; throws std::system_error when the port cannot be bound.
  Server(ServerSettings settings, ServerParams params);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the server stops, then waits (up to `drainTimeout`) until the connections
  // whose answer was delivered have been closed by their peer. Throws qbm::UserInterrupt on
  // Ctrl+C and ServerFailedError when `error` was set.
  void start();
  void serve_forever(std::chrono::milliseconds pollInterval = POLL_INTERVAL);
  void shutdown();
  void doAfterDownload();
  // An encrypted share's recipient fetches the tags of the last chunks after their bytes arrived.
  // Before the download that reaches the limit is counted (which ends the share), this waits
  // until tags up to chunk `chunkCount` have been served, the share stops, or a short grace ends.
  void awaitFinalTagsBeforeLimit(std::uint64_t chunkCount);
  // Records that tags of chunks below `endIndex` were handed out.
  void noteTagsServed(std::uint64_t endIndex);
  // Logs an error that escaped a request handler.
  void handle_error(std::exception_ptr error, const std::string& clientAddress);

  std::uint16_t port() const noexcept { return port_; }
  const std::filesystem::path& directory() const noexcept { return params_.directory; }
  const std::string& file() const noexcept { return params_.file; }
  std::filesystem::path itemPath() const { return params_.directory / params_.file; }
  const std::string& uid() const noexcept { return params_.uid; }
  const std::string& domain() const noexcept { return params_.domain; }
  bool enableWebRTC() const noexcept { return params_.enableWebRTC; }
  bool e2eeEnabled() const noexcept { return params_.e2eeEnabled; }
  const std::optional<std::string>& authUser() const noexcept { return params_.authUser; }
  const std::optional<std::string>& authPassword() const noexcept { return params_.authPassword; }
  std::uint64_t maxDownloads() const noexcept { return params_.maxDownloads; }
  std::uint64_t downloadCount() const noexcept { return downloadCount_.load(); }
  // Seconds until the time-out ends the share (never below 0); absent without a time-out.
  std::optional<std::int64_t> secondsLeft() const;
  bool stopRequested() const noexcept { return stop_.load(); }
  void setError() noexcept { error_.store(true); }
  const ServerSettings& settings() const noexcept { return settings_; }
  PeerEngine& webRTC() noexcept { return *webRTC_; }
  AuthThrottle& authThrottle() noexcept { return authThrottle_; }
  EncryptionEngine* encryptionEngine() noexcept { return encryptionEngine_.get(); }

  // The last folder-change record (null when none).
  nlohmann::ordered_json lastError() const;
  void setLastError(nlohmann::ordered_json record);
  // Records a client-log session id; true the first time it is seen.
  bool noteClientSession(const std::string& sessionId);

  void print(const std::string& line) const;

 private:
  void runConnection(int fd, std::string peer);
  void timeoutChecker(std::chrono::milliseconds pollInterval);
  void onWebRTCException(std::exception_ptr error);
  // Cuts the running connections; with `spareDelivered`, those whose answer was delivered are
  // left to drain.
  void cutOpenConnections(bool spareDelivered = false);
  void awaitDeliveredConnections();
  // Joins the connection threads that have finished.
  void reapFinishedThreads();

  ServerSettings settings_;
  ServerParams params_;
  std::chrono::steady_clock::time_point startTime_;
  kernel::UniqueFd listenFd_;
  kernel::UniqueFd wakeFd_;  // eventfd that ends the accept loop's wait
  std::uint16_t port_ = 0;

  std::atomic<std::uint64_t> downloadCount_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> error_{false};
  std::unique_ptr<EncryptionEngine> encryptionEngine_;
  std::unique_ptr<PeerEngine> webRTC_;
  AuthThrottle authThrottle_;

  mutable std::mutex stateMutex_;
  nlohmann::ordered_json lastError_;  // guarded by stateMutex_
  std::set<std::string> sessionIds_;  // guarded by stateMutex_

  std::mutex loopMutex_;
  std::condition_variable loopChanged_;
  bool loopRunning_ = false;         // guarded by loopMutex_
  bool webRTCClosed_ = false;        // guarded by loopMutex_
  std::uint64_t tagsServedEnd_ = 0;  // guarded by loopMutex_

  std::mutex connMutex_;
  std::condition_variable connChanged_;
  std::set<Socket*> openConnections_;  // guarded by connMutex_; sockets of running handlers
  std::size_t connectionThreads_ = 0;  // guarded by connMutex_
  // Connection threads are joined (not detached) so each one's thread-local state is released
  // before the server is gone.
  std::map<std::thread::id, std::thread> threads_;  // guarded by connMutex_
  std::vector<std::thread::id> finished_;           // guarded by connMutex_

  std::thread timeoutThread_;
};

// Creates a listening server (the defaults of ServerParams fill absent pieces).
std::unique_ptr<Server> createServer(ServerSettings settings, ServerParams params);

}  // namespace qbm::server
