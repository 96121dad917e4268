#include "server/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>

#include "kernel/Environment.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "kernel/Shutdown.h"
#include "server/DownloadHandler.h"
#include "server/Socket.h"

namespace qbm::server {
namespace {

// Function-local static, so the logger is created once, on first use, with thread-safe
// initialisation.
const kernel::Logger& log() {
  static const kernel::Logger logger = kernel::getLogger("Server");
  return logger;
}

// A peer that goes away mid-sendfile raises SIGPIPE, which sendfile cannot suppress per call.
void ignoreSigpipe() {
  struct sigaction current {};
  // Only the default disposition is replaced; a handler or ignore installed elsewhere is kept.
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
}

std::string peerText(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Room for a burst of connections: with only a handful of slots, connections arriving while the
// loop starts handler threads overflow the queue and their clients stall in SYN-ACK
// retransmission for seconds.
constexpr int LISTEN_BACKLOG = 128;

// Bounds of the accept back-off: pauseAccepting doubles and clamps, so successive pauses run 0→50,
// 100, 200, 400, 800, 1000, 1000 ms.
constexpr std::chrono::milliseconds ACCEPT_PAUSE_MIN{50};
constexpr std::chrono::milliseconds ACCEPT_PAUSE_MAX{1000};

// Failures of accept(2) that end when other connections release their resources.
bool isResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Serialises std::cout lines written from connection, time-out and engine threads when no print
// callback is set.
std::mutex& printMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Server::Server(ServerSettings settings, ServerParams params)
    : settings_(std::move(settings)),
      params_(std::move(params)),
      startTime_(std::chrono::steady_clock::now()),
      authThrottle_(settings_.authFailureBurst, settings_.authFailureRefill) {
  // Made absolute once, so directory() and itemPath() do not depend on the working directory at
  // the time of later use.
  params_.directory = std::filesystem::absolute(params_.directory);
  if (!params_.handlerFactory) params_.handlerFactory = makeDownloadHandler;
  // Resolving a logger the first time reads the secrets file: done now, not when the accept
  // loop has to report that descriptors ran out.
  log();
  ignoreSigpipe();

  if (params_.e2eeEnabled) {
    // Thrown before any socket exists, so a failed E2EE set-up binds no port.
    if (!params_.encryptionEngineFactory) {
      throw std::runtime_error("End-to-end encryption is not available in this build");
    }
    encryptionEngine_ = params_.encryptionEngineFactory(settings_.chunkSize);
    log()->info("End-to-end encryption enabled");
  }
  // Routes engine events back into the server: console lines, counted downloads (which may end the
  // share at the limit) and failures, which a fresh handler processes.
  WebRTCCallbacks callbacks{[this](const std::string& line) { print(line); },
                            [this] { doAfterDownload(); },
                            [this](std::exception_ptr e) { onWebRTCException(e); }};
  webRTC_ = params_.peerEngineFactory ? params_.peerEngineFactory(std::move(callbacks))
                                      : std::make_unique<PeerEngine>(std::move(callbacks));

  // Non-blocking, so the accept loop can take every pending connection with accept4 until EAGAIN.
  listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listenFd_) throw std::system_error(errno, std::generic_category(), "socket");
  // Address reuse lets a restarted share rebind a port in TIME_WAIT. Port sharing
  // (SO_REUSEPORT) is left off: a second share on the same port must fail to bind rather than
  // receive half of the first share's visitors.
  int one = 1;
  ::setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(params_.port);
  // Loopback only; other hosts cannot reach the socket directly.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_.get(), LISTEN_BACKLOG) != 0) {
    // errno is saved before building the message, since string work may change it.
    int err = errno;
    throw std::system_error(err, std::generic_category(),
                            "cannot listen on 127.0.0.1:" + std::to_string(params_.port));
  }
  // Reads back the bound port; with port 0 this is the one the system picked.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The loop polls this eventfd; shutdown writes to it to end the loop's wait early.
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_) {
    int err = errno;
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
}

Server::~Server() {
  // Teardown order: stop and wake the time-out thread, join it, cut every connection, wait up to
  // 10 s for connection threads, join or detach them, close the engine once, then destroy it
  // before the descriptors it may still use.
  stop_.store(true);
  {
    // Notifying under loopMutex_ keeps timeoutChecker from missing the wake-up between its stop_
    // check and its wait.
    std::lock_guard lock(loopMutex_);
    loopChanged_.notify_all();
  }
  if (timeoutThread_.joinable()) timeoutThread_.join();
  cutOpenConnections();
  {
    // Connection threads borrow this object; they end promptly once their sockets are cut.
    std::unique_lock lock(connMutex_);
    if (!connChanged_.wait_for(lock, std::chrono::seconds(10),
                               [this] { return connectionThreads_ == 0; })) {
      log()->error("{} connection threads still running at server destruction", connectionThreads_);
    }
  }
  reapFinishedThreads();
  {
    std::lock_guard lock(connMutex_);
    for (auto& [id, thread] : threads_) thread.detach();  // only threads that never ended
    threads_.clear();
  }
  bool closeWebRTC = false;
  {
    std::lock_guard lock(loopMutex_);
    // webRTCClosed_ makes close run at most once across shutdown and this destructor.
    closeWebRTC = !webRTCClosed_;
    webRTCClosed_ = true;
  }
  if (closeWebRTC) {
    try {
      webRTC_->close();
    } catch (const std::exception& e) {
      log()->warn("Closing WebRTC failed: {}", e.what());
    }
  }
  // Joins the manager's thread, which may still be inside shutdown() (download limit reached by
  // a peer-to-peer transfer) using the descriptors and mutexes below.
  webRTC_.reset();
  listenFd_.reset();
  wakeFd_.reset();
}

void Server::start() {
  // A Ctrl+C thrown from the loop skips the drain and the error check.
  serve_forever(POLL_INTERVAL);
  awaitDeliveredConnections();
  if (error_.load()) throw ServerFailedError();
}

void Server::awaitDeliveredConnections() {
  constexpr std::chrono::milliseconds STEP{100};
  // The wait releases connMutex_ in steps of 100 ms so finishing connections can erase themselves.
  // After the deadline, or once no delivered socket remains, every remaining socket is cut.
  const auto deadline = std::chrono::steady_clock::now() + settings_.drainTimeout;
  auto anyDelivered = [this] {
    return std::any_of(openConnections_.begin(), openConnections_.end(),
                       [](const Socket* s) { return s->delivered(); });
  };
  std::unique_lock lock(connMutex_);
  while (anyDelivered()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log()->warn("Recipients still receiving after {} ms; closing their connections",
                  settings_.drainTimeout.count());
      break;
    }
    connChanged_.wait_for(lock, STEP);
    if (kernel::Shutdown::requested()) {
      lock.unlock();
      kernel::Shutdown::throwIfRequested();
    }
  }
  for (Socket* s : openConnections_) s->cut();
}

void Server::serve_forever(std::chrono::milliseconds pollInterval) {
  {
    std::lock_guard lock(loopMutex_);
    // A stop set before the loop begins returns at once, so loopRunning_ is never left true.
    if (stop_.load()) return;
    loopRunning_ = true;
  }
  // Runs on every exit, including a thrown interrupt: cuts undelivered connections, clears
  // loopRunning_ and wakes threads waiting in shutdown.
  struct LoopEnd {
    Server& s;
    ~LoopEnd() {
      s.cutOpenConnections(true);
      std::lock_guard lock(s.loopMutex_);
      s.loopRunning_ = false;
      s.loopChanged_.notify_all();
    }
  } loopEnd{*this};

  // Started at most once; joinable() prevents a second checker if the loop is entered again.
  if (params_.timeout.count() > 0 && !timeoutThread_.joinable()) {
    timeoutThread_ = std::thread(&Server::timeoutChecker, this, pollInterval);
  }
  // After running out of descriptors the listening socket stays readable; accepting is paused
  // (growing pauses up to a second) instead of failing in a tight loop.
  std::chrono::milliseconds acceptPause{0};
  bool paused = false;
  while (!stop_.load()) {
    reapFinishedThreads();
    // While paused, the listening socket asks for no events, so poll is only a sleep of
    // acceptPause that the eventfd or the shutdown descriptor can still end.
    pollfd fds[3] = {{listenFd_.get(), static_cast<short>(paused ? 0 : POLLIN), 0},
                     {wakeFd_.get(), POLLIN, 0},
                     {kernel::Shutdown::wakeFd(), POLLIN, 0}};
    int ready =
        ::poll(fds, 3, static_cast<int>(paused ? acceptPause.count() : pollInterval.count()));
    // Checked after every poll, not only when the shutdown descriptor is ready.
    if (kernel::Shutdown::requested()) {
      stop_.store(true);
      kernel::Shutdown::throwIfRequested();
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t drained = 0;
      // Reading resets the eventfd counter; otherwise every later poll would return at once.
      [[maybe_unused]] auto n = ::read(wakeFd_.get(), &drained, sizeof drained);
    }
    const bool resume = paused;
    paused = false;
    // After a pause, accept is retried without waiting for POLLIN; otherwise only a readable
    // listening socket leads on.
    if (!resume && (ready <= 0 || (fds[0].revents & POLLIN) == 0)) continue;
    auto pauseAccepting = [&](const std::string& why) {
      if (acceptPause.count() == 0) {
        log()->warn("Cannot accept connections ({}); pausing until descriptors are free", why);
      }
      acceptPause = std::clamp(acceptPause * 2, ACCEPT_PAUSE_MIN, ACCEPT_PAUSE_MAX);
      paused = true;
    };
    // Accepts until the queue is empty (EAGAIN) or a resource shortage pauses accepting.
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      kernel::UniqueFd conn(
          ::accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
      if (!conn) {
        const int err = errno;
        // Interrupted calls and connections aborted while queued are retried at once.
        if (err == EINTR || err == ECONNABORTED) continue;
        if (isResourceShortage(err)) {
          pauseAccepting(std::generic_category().message(err));
        } else if (err != EAGAIN && err != EWOULDBLOCK) {
          log()->warn("accept failed: {}", std::generic_category().message(err));
        }
        break;
      }
      // The first success after a pause resets the back-off and logs the recovery once.
      if (acceptPause.count() > 0) {
        log()->info("Accepting connections again");
        acceptPause = std::chrono::milliseconds{0};
      }
      // Holding connMutex_ across thread creation makes the id enter threads_ before the thread
      // can add it to finished_. Otherwise reapFinishedThreads would drop the id and never join
      // that thread.
      std::lock_guard lock(connMutex_);
      try {
        // If std::thread throws, conn still owns the descriptor and closes it on break; ownership
        // is released only after the thread exists.
        std::thread thread(&Server::runConnection, this, conn.get(), peerText(peer));
        static_cast<void>(conn.release());  // the connection's Socket owns it now
        auto id = thread.get_id();
        threads_.emplace(id, std::move(thread));
        ++connectionThreads_;
      } catch (const std::system_error& e) {
        pauseAccepting(e.what());
        break;
      }
    }
  }
}

void Server::runConnection(int fd, std::string peer) {
  {
    // The Socket lives in this block, so it is destroyed before shutdown runs and before the
    // thread reports itself finished.
    Socket socket(fd);
    socket.setSendIdleTimeout(settings_.sendIdleTimeout);
    {
      std::lock_guard lock(connMutex_);
      openConnections_.insert(&socket);
    }
    // Registering first and then checking stop_, both around connMutex_, means a connection
    // accepted while the server stops is cut, whichever side runs first.
    if (stop_.load()) socket.cut();
    try {
      std::unique_ptr<DownloadHandler> handler = params_.handlerFactory(*this);
      handler->setup();
      handler->handleConnection(socket, peer);
    } catch (...) {
      handle_error(std::current_exception(), peer);
    }
    // The tunnel closes its side once the recipient has everything; a stopped server waits for
    // that (awaitDeliveredConnections) before the tunnel goes down.
    if (socket.delivered()) {
      socket.lingerUntilClosed(std::chrono::steady_clock::now() + settings_.drainTimeout);
    }
    std::lock_guard lock(connMutex_);
    openConnections_.erase(&socket);
    connChanged_.notify_all();
  }
  // Repeats the stop so the engine is closed and the loop woken even when stop_ was set without
  // shutdown, as on Ctrl+C; the engine is closed only once.
  if (stop_.load()) shutdown();
  std::lock_guard lock(connMutex_);
  --connectionThreads_;
  // A thread cannot join itself, so it queues its id for the loop or the destructor.
  finished_.push_back(std::this_thread::get_id());
  connChanged_.notify_all();
}

void Server::reapFinishedThreads() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(connMutex_);
    for (auto id : finished_) {
      auto it = threads_.find(id);
      // Ids missing from threads_ are dropped.
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  // Joined outside connMutex_, so accepting and other connections are not held up meanwhile.
  for (auto& t : done) t.join();  // each has left runConnection already
}

void Server::cutOpenConnections(bool spareDelivered) {
  std::lock_guard lock(connMutex_);
  for (Socket* s : openConnections_) {
    if (!spareDelivered || !s->delivered()) s->cut();
  }
}

std::optional<std::int64_t> Server::secondsLeft() const {
  if (params_.timeout.count() <= 0) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(
      startTime_ + params_.timeout - std::chrono::steady_clock::now());
  // Truncated to whole seconds and floored at zero: with a 60 s time-out and 59.7 s elapsed, 0.3 s
  // gives 0.
  return std::max<std::int64_t>(0, left.count());
}

void Server::timeoutChecker(std::chrono::milliseconds pollInterval) {
  const auto deadline = startTime_ + params_.timeout;
  std::unique_lock lock(loopMutex_);
  while (!stop_.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // Unlocked first because shutdown takes loopMutex_ itself.
      lock.unlock();
      print("Timeout (" + std::to_string(params_.timeout.count()) +
            " seconds) reached. Shutting down server.");
      shutdown();
      return;
    }
    // E.g. a 500 ms interval with 200 ms to the deadline waits 200 ms; notifications on
    // loopChanged_ end the wait early.
    auto wait = std::min<std::chrono::steady_clock::duration>(pollInterval, deadline - now);
    loopChanged_.wait_for(lock, wait);
  }
}

void Server::shutdown() {
  stop_.store(true);
  bool closeWebRTC = false;
  {
    std::lock_guard lock(loopMutex_);
    closeWebRTC = !webRTCClosed_;
    webRTCClosed_ = true;
    loopChanged_.notify_all();
  }
  if (closeWebRTC) {
    try {
      webRTC_->close();
    } catch (const std::exception& e) {
      log()->warn("Closing WebRTC failed: {}", e.what());
    }
  }
  std::uint64_t one = 1;
  // Wakes the loop's poll so it sees stop_ without waiting out the poll interval.
  [[maybe_unused]] auto n = ::write(wakeFd_.get(), &one, sizeof one);
  std::unique_lock lock(loopMutex_);
  // Returns at once when the loop is not running.
  loopChanged_.wait(lock, [this] { return !loopRunning_; });
}

void Server::doAfterDownload() {
  // The atomic increment gives each download a distinct count, so only the one that equals
  // maxDownloads shuts down; 0 means no limit.
  std::uint64_t count = ++downloadCount_;
  if (params_.maxDownloads > 0 && count == params_.maxDownloads) {
    print("Maximum downloads (" + std::to_string(params_.maxDownloads) +
          ") reached. Shutting down server.");
    shutdown();
  }
}

void Server::awaitFinalTagsBeforeLimit(std::uint64_t chunkCount) {
  constexpr std::chrono::seconds FINAL_TAGS_GRACE{5};
  // Waits only for the download that would reach the limit: with a limit of 3, a count of 2 waits,
  // a count of 1 returns.
  if (params_.maxDownloads == 0 || downloadCount_.load() + 1 < params_.maxDownloads) return;
  std::unique_lock lock(loopMutex_);
  loopChanged_.wait_for(lock, FINAL_TAGS_GRACE,
                        [&] { return tagsServedEnd_ >= chunkCount || stop_.load(); });
}

void Server::noteTagsServed(std::uint64_t endIndex) {
  std::lock_guard lock(loopMutex_);
  // Keeps the highest end seen; a smaller index arriving late changes nothing.
  if (endIndex <= tagsServedEnd_) return;
  tagsServedEnd_ = endIndex;
  loopChanged_.notify_all();
}

void Server::handle_error(std::exception_ptr error, const std::string& clientAddress) {
  try {
    // Rethrown only to recover the message of a std::exception.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log()->error("Error while handling a request from {}: {}", clientAddress, e.what());
  } catch (...) {
    log()->error("Unknown error while handling a request from {}", clientAddress);
  }
}

void Server::onWebRTCException(std::exception_ptr error) {
  try {
    // A fresh handler is built just to run its download-failure actions; its own std::exception
    // failures are logged.
    std::unique_ptr<DownloadHandler> handler = params_.handlerFactory(*this);
    handler->_handleDownloadExceptionActions(error);
  } catch (const std::exception& e) {
    log()->error("WebRTC failure handling failed: {}", e.what());
  }
}

nlohmann::ordered_json Server::lastError() const {
  std::lock_guard lock(stateMutex_);
  return lastError_;
}

void Server::setLastError(nlohmann::ordered_json record) {
  std::lock_guard lock(stateMutex_);
  lastError_ = std::move(record);
}

bool Server::noteClientSession(const std::string& sessionId) {
  std::lock_guard lock(stateMutex_);
  // set::insert reports true only for a new id.
  return sessionIds_.insert(sessionId).second;
}

void Server::print(const std::string& line) const {
  // A configured printer bypasses printMutex and std::cout.
  if (settings_.print) {
    settings_.print(line);
    return;
  }
  std::lock_guard lock(printMutex());
  std::cout << line << std::endl;
}

PageSwitches PageSwitches::fromEnvironment() {
  PageSwitches switches;
  switches.debug = kernel::envFlag("JS_DEBUG");
  switches.clientLogToServer = kernel::envFlag("JS_LOG_TO_SERVER_DEBUG");
  switches.webrtcDisabled = kernel::envFlag("DISABLE_WEBRTC");
  switches.streamSaverBlob = kernel::envFlag("STREAMSAVER_BLOB");
  return switches;
}

std::unique_ptr<Server> createServer(ServerSettings settings, ServerParams params) {
  return std::make_unique<Server>(std::move(settings), std::move(params));
}

}  // namespace qbm::server
