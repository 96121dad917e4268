#pragma once
// The peer-to-peer sender of one share. Each offer creates a peer connection with one ordered,
// reliable data channel "filetransfer"; once the channel opens, the peer's send task streams the
// item from the requested offset in pieces of `chunkSize` plaintext bytes (one frame each for an
// encrypted share), exactly one piece in the channel's buffer at a time, then "EOF" (or "ERROR"
// when the transfer fails), and waits for the receiver's completion report before counting the
// download.
//
// Threading: the manager owns one event-loop thread (an Asio io_context) started by the
// constructor and joined by the destructor. Every send task and every signalling operation runs
// on it; connection threads submit them through `runAsync` and wait. All peer connections share
// one network thread (an rtc event loop made with the first offer), so an idle peer costs no
// thread; their callbacks only post wake-ups to the manager's loop (candidates go straight into
// the peer's queue). Offers beyond the peer caps of the settings are refused. The peer table is guarded by `peersMutex_` because candidate
// polling reads it from connection threads. `close` may be called from any thread, including
// the loop thread (through the download callback), and never waits for the loop from inside it.
//
// Ownership: owns the peers (connection, channel, queue, statistics); borrows the share's E2EE
// engine given with an offer, which must outlive the manager.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kernel/Logging.h"
#include "server/Engines.h"
#include "webrtc/WebRTCSettings.h"

namespace qbm::rtc {
class EventLoop;
}

namespace qbm::webrtc {

namespace asio = boost::asio;

// What a receiver reports about itself with its answer.
struct ClientInfo {
  std::string browser = "unknown";  // "cli" for the command-line receiver
  std::string domain = "unknown";
  std::string protocol = "unknown";
  std::string userAgent = "unknown";
  bool isLocalConnection = false;
  std::optional<std::string> detectedIp;

  // Fields of the wrong kind count as absent.
  static ClientInfo fromJson(const nlohmann::json& info);
};

class WebRTCManager : public server::PeerEngine {
 public:
  static constexpr std::chrono::seconds RUN_ASYNC_TIMEOUT{15};
  static constexpr std::chrono::seconds CLOSE_TIMEOUT{5};
  // How long a reported completion waits for its HTTP answer to be written before counting.
  static constexpr std::chrono::seconds ANSWER_WAIT{2};
  static constexpr const char* PEER_LIMIT_REASON =
      "Too many peer-to-peer connections are open or being set up; please use HTTP download "
      "mode.";

  WebRTCManager(server::WebRTCCallbacks callbacks, WebRTCSettings settings);
  ~WebRTCManager() override;

  nlohmann::json createOffer(const server::WebRTCOfferRequest& request) override;
  std::string setAnswer(const nlohmann::json& body) override;
  std::string addCandidate(const nlohmann::json& body) override;
  std::string notifyDownloadComplete(const nlohmann::json& body) override;
  std::optional<nlohmann::json> getCandidates(const std::string& peerId) override;
  void completionAnswered(const std::string& peerId) override;
  void close() override { closeWebRTC(); }

  // Cancels every send task (none sends "ERROR"), closes every connection. From another thread
  // it waits up to CLOSE_TIMEOUT; on the loop thread it schedules the shut-down and returns.
  void closeWebRTC();

  const WebRTCSettings& settings() const { return settings_; }
  // Peers currently registered (for diagnostics and tests).
  std::size_t peerCount() const;

 protected:
  // Runs `task` on the manager's loop and waits up to `timeout` for its result. Errors and the
  // time-out are logged as "Error in runAsync: ..." and thrown to the caller.
  template <typename T>
  T runAsync(asio::awaitable<T> task, std::chrono::milliseconds timeout = RUN_ASYNC_TIMEOUT);

  // Called before anything is sent; a PermissionDeniedError refuses the transfer.
  virtual void _handleStartDownloadActions(std::uint64_t size);
  // Called after a completed transfer with the bytes sent; calls the download callback.
  virtual void _handlePostDownloadActions(std::uint64_t bytesSent);

 private:
  struct Peer;
  struct LoopGate;
  enum class Condition { RemoteDescription, ChannelOpen, Flushed, Completed, Answered, Never };

  asio::awaitable<nlohmann::json> createOfferOnLoop(server::WebRTCOfferRequest request);
  asio::awaitable<std::string> setAnswerOnLoop(nlohmann::json body);
  asio::awaitable<std::string> addCandidateOnLoop(nlohmann::json body);
  asio::awaitable<std::string> completeOnLoop(nlohmann::json body);
  asio::awaitable<void> sendFile(std::shared_ptr<Peer> peer, server::WebRTCOfferRequest request);
  asio::awaitable<void> streamItem(std::shared_ptr<Peer> peer, server::WebRTCOfferRequest request);
  // True once `condition` holds, false at `deadline`; throws when the peer was cancelled, and
  // (except for Completed) when its connection or channel is gone.
  asio::awaitable<bool> waitUntil(std::shared_ptr<Peer> peer, Condition condition,
                                  std::chrono::steady_clock::time_point deadline);
  asio::awaitable<void> shutdownWebRTC();

  // Throws WebRTCDisabledError when one more peer for `clientAddress` would exceed a cap.
  void refuseBeyondPeerCaps(const std::string& clientAddress) const;
  std::shared_ptr<Peer> findPeer(const std::string& peerId) const;
  void cleanupPeer(const std::shared_ptr<Peer>& peer);
  void onTaskDone(std::exception_ptr error);
  void print(const std::string& line) const;

  WebRTCSettings settings_;
  kernel::Logger log_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Lets peer-connection threads post to the loop until the manager is being destroyed.
  std::shared_ptr<LoopGate> gate_;

  mutable std::mutex peersMutex_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;  // guarded by peersMutex_

  // Loop thread only.
  std::shared_ptr<rtc::EventLoop> rtcLoop_;  // shared by every peer connection
  std::size_t runningTasks_ = 0;
  bool closed_ = false;
  std::unique_ptr<asio::steady_timer> tasksDone_;

  std::thread thread_;
};

// A manager that refuses every offer with WebRTCDisabledError ("--force-relay").
class RelayOnlyWebRTCManager : public WebRTCManager {
 public:
  static constexpr const char* REASON =
      "WebRTC connections are disabled by server policy (--force-relay). Please use HTTP "
      "download mode.";
  using WebRTCManager::WebRTCManager;
  nlohmann::json createOffer(const server::WebRTCOfferRequest& request) override;
};

// The factory the share flow gives the server: settings from the environment and the program's
// constants; a relay-only manager when `forceRelay`.
server::PeerEngineFactory makeWebRTCManagerFactory(bool forceRelay, bool cliMode);

template <typename T>
T WebRTCManager::runAsync(asio::awaitable<T> task, std::chrono::milliseconds timeout) {
  try {
    if (thread_.get_id() == std::this_thread::get_id()) {
      throw std::logic_error("runAsync called on the manager's own loop");
    }
    std::future<T> result = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (result.wait_for(timeout) != std::future_status::ready) {
      throw std::runtime_error("Timed out after " + std::to_string(timeout.count() / 1000) +
                               " seconds");
    }
    return result.get();
  } catch (const server::WebRTCDisabledError&) {
    throw;
  } catch (const std::exception& e) {
    log_->error("Error in runAsync: {}", e.what());
    throw;
  }
}

}  // namespace qbm::webrtc
