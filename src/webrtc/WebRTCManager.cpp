/*
 * Sends files over WebRTC data channels from one asio loop thread. The HTTP signalling calls
 * (offer, answer, remote candidates, completion report) run as coroutines on that loop. Each offer
 * registers a Peer whose connection callbacks post flag changes back through the LoopGate and
 * cancel the peer's wake timer. A sendFile task per peer waits for the answer and the open
 * channel, then streamItem sends the source in pieces, optionally encrypted, and waits for the
 * completion report. Shut-down cancels every peer, waits for the running task count to reach zero,
 * then closes the connections.
 */
#include "webrtc/WebRTCManager.h"

#include <openssl/rand.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "e2ee/Framer.h"
#include "kernel/Errors.h"
#include "kernel/Integer.h"
#include "progress/Progress.h"
#include "reader/SourceReader.h"
#include "rtc/Errors.h"
#include "rtc/PeerConnection.h"
#include "settings/Constants.h"
#include "util/Console.h"
#include "util/Sizes.h"
#include "webrtc/CandidateJson.h"

namespace qbm::webrtc {
namespace {

using Clock = std::chrono::steady_clock;

// A cancelled send task ends at once and sends nothing more.
struct TransferCancelled {};

// The connection ended before the data channel opened: nothing was sent, nothing to report.
struct PeerGoneBeforeOpen {};

// Sixteen random bytes become 32 lowercase hex digits, high nibble first; for example, byte 0xA3
// gives 'a' then '3'. A failing random source throws instead of producing an id.
std::string newPeerId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source");
  std::string id;
  id.reserve(32);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
  return id;
}

// Only a non-empty string counts; a missing, non-string or empty peerId gives nullopt, which the
// handlers below answer with "skip".
std::optional<std::string> peerIdOf(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("peerId");
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Returns the fallback when the body is not an object, or when the key is missing or not a string.
std::string stringField(const nlohmann::json& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// receivedBytes as a whole non-negative number (a JSON number or decimal text).
std::optional<std::uint64_t> byteCount(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A signed value is checked for its sign first, so -1 gives nullopt instead of wrapping to a
  // huge count. Floating-point numbers, booleans and objects fall through to nullopt.
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return kernel::parseInteger<std::uint64_t>(text);
  }
  return std::nullopt;
}

std::string sizeText(std::uint64_t bytes) { return util::formatSize(static_cast<double>(bytes)); }

// Turns a captured exception into log text; anything not derived from std::exception reads
// "unknown error".
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// The sender candidates of one peer: written by its connection's thread, read by polling.
struct CandidateQueue {
  std::mutex mutex;
  std::deque<nlohmann::json> entries;  // guarded by mutex
};

// Shared by the manager and by every connection callback, so a callback that fires after the
// destructor has nulled io posts nothing instead of touching a destroyed io_context.
struct WebRTCManager::LoopGate {
  std::mutex mutex;
  asio::io_context* io = nullptr;  // guarded by mutex; null once the manager is going away

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (io != nullptr) asio::post(*io, std::move(task));
  }
};

// One offered transfer. The map and the send task hold it strongly; connection callbacks hold it
// only weakly, so they never keep it alive.
struct WebRTCManager::Peer {
  explicit Peer(asio::io_context& io) : wake(io) {}

  std::string id;
  std::string clientAddress;  // of the offer request
  std::unique_ptr<rtc::PeerConnection> connection;
  std::shared_ptr<rtc::DataChannel> channel;
  std::shared_ptr<CandidateQueue> candidates = std::make_shared<CandidateQueue>();

  // Loop thread only.
  std::optional<ClientInfo> clientInfo;
  // fileSize and offset come from the offer request; receivedBytes comes only from the completion
  // report.
  std::uint64_t fileSize = 0;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> receivedBytes;
  bool remoteDescription = false;  // the answer has been applied
  bool open = false;
  // Starts true so that the first piece goes out without waiting for a buffered-amount-low
  // callback.
  bool flushed = true;  // the channel's buffer drained since the last piece
  bool completed = false;
  bool answered = false;  // the completion report's HTTP answer is out
  bool channelClosed = false;
  bool cancelled = false;
  rtc::PeerState state = rtc::PeerState::New;
  // Cancelled whenever one of the flags above changes, so the send task re-checks them.
  asio::steady_timer wake;
};

// Each missing or non-string text field keeps ClientInfo's default. isLocalConnection is true only
// for a JSON true, and detectedIp is set only when it is a string.
ClientInfo ClientInfo::fromJson(const nlohmann::json& info) {
  ClientInfo client;
  client.browser = stringField(info, "browser", client.browser);
  client.domain = stringField(info, "domain", client.domain);
  client.protocol = stringField(info, "protocol", client.protocol);
  client.userAgent = stringField(info, "userAgent", client.userAgent);
  if (info.is_object()) {
    auto local = info.find("isLocalConnection");
    client.isLocalConnection = local != info.end() && local->is_boolean() && local->get<bool>();
    auto ip = info.find("detectedIp");
    if (ip != info.end() && ip->is_string()) client.detectedIp = ip->get<std::string>();
  }
  return client;
}

// The work guard keeps io_.run from returning while the loop is idle. Only the destructor releases
// the guard and stops the loop, so run returns only then.
WebRTCManager::WebRTCManager(server::WebRTCCallbacks callbacks, WebRTCSettings settings)
    : server::PeerEngine(std::move(callbacks)),
      settings_(std::move(settings)),
      log_(kernel::getLogger("WebRTC")),
      work_(asio::make_work_guard(io_)),
      gate_(std::make_shared<LoopGate>()) {
  if (settings_.chunkSize == 0) throw std::invalid_argument("chunk size must be above 0");
  gate_->io = &io_;
  // Shut-down waits on this timer; onTaskDone cancels it to wake that wait early.
  tasksDone_ = std::make_unique<asio::steady_timer>(io_);
  thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        // Nothing on the loop should throw out of a handler; keep the loop alive if it does.
        log_->debug("Unhandled exception in async task: {}", e.what());
      }
    }
  });
}

// Order matters. Shut-down runs first, while the loop still runs it. Then the gate is nulled, so
// late connection callbacks post nothing. Only then is the loop stopped and joined.
WebRTCManager::~WebRTCManager() {
  if (std::this_thread::get_id() == thread_.get_id()) {
    // Destroyed from one of its own callbacks: the loop cannot be joined from inside itself.
    log_->error("WebRTC manager destroyed on its own loop; its thread is left running");
    thread_.detach();
    return;
  }
  closeWebRTC();
  {
    std::lock_guard lock(gate_->mutex);
    gate_->io = nullptr;
  }
  work_.reset();
  io_.stop();
  thread_.join();
  // Peers still registered (a shut-down that timed out) are destroyed here, on this thread,
  // after their send tasks' frames went with the loop's pending work below.
  std::map<std::string, std::shared_ptr<Peer>> rest;
  {
    std::lock_guard lock(peersMutex_);
    rest.swap(peers_);
  }
  for (auto& [id, peer] : rest) {
    // Peers registered only now are closed on this thread, since the loop is gone.
    if (peer->connection) peer->connection->close();
  }
}

std::size_t WebRTCManager::peerCount() const {
  std::lock_guard lock(peersMutex_);
  return peers_.size();
}

// Falls back to util::flushPrint when no print callback was given.
void WebRTCManager::print(const std::string& line) const {
  if (callbacks_.print) {
    callbacks_.print(line);
  } else {
    util::flushPrint(line);
  }
}

// Counts every peer and those whose channel has not opened, both overall and for this client
// address. The offer is refused once any count has reached its cap; for example, with
// maxPeersPerClient 2 and two peers from the address, the third offer throws.
void WebRTCManager::refuseBeyondPeerCaps(const std::string& clientAddress) const {
  std::size_t pending = 0;
  std::size_t all = 0;
  std::size_t clientPending = 0;
  std::size_t clientAll = 0;
  {
    std::lock_guard lock(peersMutex_);
    for (const auto& [id, peer] : peers_) {
      const bool own = peer->clientAddress == clientAddress;
      ++all;
      if (own) ++clientAll;
      if (!peer->open) {
        ++pending;
        if (own) ++clientPending;
      }
    }
  }
  if (pending >= settings_.maxPendingPeers || all >= settings_.maxPeers ||
      clientPending >= settings_.maxPendingPeersPerClient ||
      clientAll >= settings_.maxPeersPerClient) {
    log_->debug("Offer for {} refused: {} peers ({} pending), {} of them from this address ({})",
                clientAddress, all, pending, clientAll, clientPending);
    throw server::WebRTCDisabledError(PEER_LIMIT_REASON);
  }
}

// Null once cleanupPeer or a shut-down has removed the peer, and for ids never issued.
std::shared_ptr<WebRTCManager::Peer> WebRTCManager::findPeer(const std::string& peerId) const {
  std::lock_guard lock(peersMutex_);
  auto it = peers_.find(peerId);
  return it == peers_.end() ? nullptr : it->second;
}

// --- signalling ----------------------------------------------------------------------------

nlohmann::json WebRTCManager::createOffer(const server::WebRTCOfferRequest& request) {
  return runAsync(createOfferOnLoop(request));
}

std::string WebRTCManager::setAnswer(const nlohmann::json& body) {
  return runAsync(setAnswerOnLoop(body));
}

std::string WebRTCManager::addCandidate(const nlohmann::json& body) {
  return runAsync(addCandidateOnLoop(body));
}

std::string WebRTCManager::notifyDownloadComplete(const nlohmann::json& body) {
  return runAsync(completeOnLoop(body));
}

// Each poll returns one entry, oldest first, or nullopt when none has been gathered yet. An
// unknown peer throws. The shared_ptr keeps the queue alive after the map lock is dropped, even if
// the peer is removed meanwhile.
std::optional<nlohmann::json> WebRTCManager::getCandidates(const std::string& peerId) {
  std::shared_ptr<CandidateQueue> queue;
  {
    std::lock_guard lock(peersMutex_);
    auto it = peers_.find(peerId);
    if (it == peers_.end()) throw server::UnknownPeerError("Unknown peer");
    queue = it->second->candidates;
  }
  std::lock_guard lock(queue->mutex);
  if (queue->entries.empty()) return std::nullopt;
  nlohmann::json oldest = std::move(queue->entries.front());
  queue->entries.pop_front();
  return oldest;
}

void WebRTCManager::completionAnswered(const std::string& peerId) {
  auto peer = findPeer(peerId);
  if (!peer) return;
  // The flags are loop-only, so the change is posted to the loop; a peer destroyed before the task
  // runs is skipped through the weak pointer.
  gate_->post([weak = std::weak_ptr<Peer>(peer)] {
    if (auto p = weak.lock()) {
      p->answered = true;
      p->wake.cancel();
    }
  });
}

// Refuses offers after shut-down began or beyond the peer caps. It builds the connection and its
// callbacks, registers the peer, spawns its sendFile task and returns the offer SDP with the new
// peerId.
asio::awaitable<nlohmann::json> WebRTCManager::createOfferOnLoop(
    server::WebRTCOfferRequest request) {
  if (closed_) throw std::runtime_error("WebRTC is shutting down");
  refuseBeyondPeerCaps(request.clientAddress);
  auto peer = std::make_shared<Peer>(io_);
  peer->id = newPeerId();
  peer->clientAddress = request.clientAddress;
  peer->fileSize = request.size;
  peer->offset = request.offset;

  rtc::Configuration config;
  config.iceServers = settings_.iceServers;
  // All connections share one event loop, created on the first offer.
  if (!rtcLoop_) rtcLoop_ = rtc::makeSharedEventLoop();
  peer->connection = std::make_unique<rtc::PeerConnection>(config, rtcLoop_);

  // Callbacks run on the connection's own thread: they fill the candidate queue directly and
  // hand every state change to the loop, holding the peer only weakly.
  std::weak_ptr<Peer> weak = peer;
  std::shared_ptr<CandidateQueue> queue = peer->candidates;
  std::shared_ptr<LoopGate> gate = gate_;
  peer->connection->onLocalCandidate([queue](rtc::IceCandidate c) {
    std::lock_guard lock(queue->mutex);
    queue->entries.push_back(candidateJson(c));
  });
  // The end-of-candidates entry follows every gathered candidate in the same queue, so a poller
  // sees it last.
  peer->connection->onGatheringDone([queue] {
    std::lock_guard lock(queue->mutex);
    queue->entries.push_back(endOfCandidatesJson());
  });
  peer->connection->onStateChange([gate, weak](rtc::PeerState state) {
    gate->post([weak, state] {
      if (auto p = weak.lock()) {
        p->state = state;
        p->wake.cancel();
      }
    });
  });
  // The channel is created before createOffer, so the offer's SDP includes the data channel.
  peer->channel = peer->connection->createDataChannel("filetransfer");
  peer->channel->onOpen([gate, weak] {
    gate->post([weak] {
      if (auto p = weak.lock()) {
        p->open = true;
        p->wake.cancel();
      }
    });
  });
  peer->channel->onBufferedAmountLow([gate, weak] {
    gate->post([weak] {
      if (auto p = weak.lock()) {
        p->flushed = true;
        p->wake.cancel();
      }
    });
  });
  peer->channel->onClose([gate, weak] {
    gate->post([weak] {
      if (auto p = weak.lock()) {
        p->channelClosed = true;
        p->wake.cancel();
      }
    });
  });

  {
    std::lock_guard lock(peersMutex_);
    // Registered before the offer is returned, so the answer and candidate requests that carry the
    // peerId can find it.
    peers_[peer->id] = peer;
  }
  if (!request.browserHint.empty()) {
    // Our stack has no hook for a browser hint under its SCTP association.
    log_->warn("Browser hint '{}' provided but SCTP transport not available for peer {}",
               request.browserHint, peer->id);
  }
  // Counted before spawning; onTaskDone decrements the count when the task ends, and shut-down
  // waits for it to reach zero.
  ++runningTasks_;
  asio::co_spawn(io_, sendFile(peer, request),
                 [this](std::exception_ptr error) { onTaskDone(error); });
  std::string sdp;
  try {
    sdp = peer->connection->createOffer();
  } catch (...) {
    // The send task was already spawned; cancelling it makes it end at its first check without
    // sending anything.
    peer->cancelled = true;
    peer->wake.cancel();
    cleanupPeer(peer);
    throw;
  }
  co_return nlohmann::json{{"type", "offer"}, {"sdp", sdp}, {"peerId", peer->id}};
}

asio::awaitable<std::string> WebRTCManager::setAnswerOnLoop(nlohmann::json body) {
  auto peerId = peerIdOf(body);
  if (!peerId) {
    log_->debug("Missing peerId in answer data");
    co_return "skip";
  }
  auto peer = findPeer(*peerId);
  if (!peer) {
    log_->debug("setAnswer: Unknown peerId: {}", *peerId);
    co_return "skip";
  }
  // Client info is recorded before the answer is validated, so it stays on the peer even if the
  // checks below throw.
  ClientInfo client =
      ClientInfo::fromJson(body.contains("clientInfo") ? body.at("clientInfo") : nlohmann::json());
  log_->info("Client info for peer {}: {} on {} ({})", *peerId, client.browser, client.domain,
             client.isLocalConnection ? "Local" : "Remote");
  peer->clientInfo = std::move(client);
  auto sdp = body.find("sdp");
  auto type = body.find("type");
  if (sdp == body.end() || !sdp->is_string()) throw std::runtime_error("Answer without sdp");
  if (type == body.end() || !type->is_string()) throw std::runtime_error("Answer without type");
  if (type->get<std::string>() != "answer") {
    throw std::runtime_error("Unexpected description type: " + type->get<std::string>());
  }
  // Setting remoteDescription and cancelling the wake timer lets sendFile move on to waiting for
  // the channel to open.
  peer->connection->setRemoteDescription(sdp->get<std::string>(), rtc::DescriptionType::Answer);
  peer->remoteDescription = true;
  peer->wake.cancel();
  co_return "OK";
}

asio::awaitable<std::string> WebRTCManager::addCandidateOnLoop(nlohmann::json body) {
  auto peerId = peerIdOf(body);
  if (!peerId) co_return "skip";
  auto peer = findPeer(*peerId);
  if (!peer) {
    log_->warn("addCandidate: Unknown peerId: {}", *peerId);
    co_return "skip";
  }
  const rtc::PeerState state = peer->connection->state();
  // Candidates for a closed or failed connection are skipped rather than applied.
  if (state == rtc::PeerState::Closed || state == rtc::PeerState::Failed) co_return "skip";
  std::string line = stringField(body, "candidate", "");
  const auto first = line.find_first_not_of(" \t\r\n");
  const auto last = line.find_last_not_of(" \t\r\n");
  // Strips surrounding spaces, tabs and line breaks; for example, " x\r\n" becomes "x", and an
  // all-whitespace line becomes empty.
  line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
  // An empty line or the end-of-candidates marker carries nothing to add.
  if (line.empty() || line == END_OF_CANDIDATES) co_return "skip";
  const rtc::IceCandidate candidate = candidateFromJson(body, line);
  // A malformed line throws (500); a well-formed one this stack cannot use is dropped.
  if (!peer->connection->addRemoteCandidate(candidate)) {
    log_->debug("Candidate not usable for peer {}: {}", *peerId, line);
  }
  co_return "OK";
}

asio::awaitable<std::string> WebRTCManager::completeOnLoop(nlohmann::json body) {
  auto peerId = peerIdOf(body);
  if (!peerId) {
    log_->debug("Missing peerId in download complete notification");
    co_return "skip";
  }
  auto peer = findPeer(*peerId);
  if (!peer) {
    log_->debug("notifyDownloadComplete: Unknown peerId: {}", *peerId);
    co_return "skip";
  }
  // An absent or null receivedBytes is ignored. An invalid value is logged, but the completion is
  // still recorded below.
  if (auto raw = body.find("receivedBytes"); raw != body.end() && !raw->is_null()) {
    if (auto received = byteCount(*raw)) {
      peer->receivedBytes = received;
      const std::uint64_t expected = peer->fileSize;
      // Compared with the full fileSize, even for a resumed offer. For example, fileSize 1000 and
      // received 900 warn that 100 bytes are missing; 1000 or more logs at info level.
      if (*received < expected) {
        log_->warn("Peer {} reported {} received ({} missing)", *peerId, sizeText(*received),
                   sizeText(expected - *received));
      } else {
        log_->info("Peer {} reported {} received (expected {})", *peerId, sizeText(*received),
                   sizeText(expected));
      }
    } else {
      log_->warn("Invalid receivedBytes value from peer {}: {}", *peerId, raw->dump());
    }
  }
  peer->completed = true;
  peer->wake.cancel();
  co_return "OK";
}

// --- sending -------------------------------------------------------------------------------

asio::awaitable<bool> WebRTCManager::waitUntil(std::shared_ptr<Peer> peer, Condition condition,
                                               Clock::time_point deadline) {
  // Re-checks the flags each time the wake timer is cancelled or expires, and returns false at the
  // deadline. A cancelled peer always throws TransferCancelled first. Before the channel opens, a
  // failed or closed connection or channel throws PeerGoneBeforeOpen; while sending, it throws
  // ConnectionError. Completed and Answered ignore that state and wait only for their flag or the
  // deadline. Never returns only at the deadline, so it serves as a sleep that a drop or cancel
  // interrupts.
  for (;;) {
    if (peer->cancelled) throw TransferCancelled{};
    const bool gone = peer->state == rtc::PeerState::Failed ||
                      peer->state == rtc::PeerState::Closed || peer->channelClosed;
    switch (condition) {
      case Condition::RemoteDescription:
        if (peer->remoteDescription) co_return true;
        if (gone) throw PeerGoneBeforeOpen{};
        break;
      case Condition::ChannelOpen:
        if (peer->open) co_return true;
        if (gone) throw PeerGoneBeforeOpen{};
        break;
      case Condition::Flushed:
        if (gone) throw ConnectionError("WebRTC connection closed by the recipient");
        if (peer->flushed) co_return true;
        break;
      case Condition::Completed:
        if (peer->completed) co_return true;
        break;
      case Condition::Answered:
        if (peer->answered) co_return true;
        break;
      case Condition::Never:
        if (gone) throw ConnectionError("WebRTC connection closed by the recipient");
        break;
    }
    // Checked after the flags, so a flag that is already set returns true even past the deadline.
    if (Clock::now() >= deadline) co_return false;
    // A flag change cancels this wait, and the error code is ignored, because the loop re-checks
    // everything anyway.
    peer->wake.expires_at(deadline);
    boost::system::error_code ignored;
    co_await peer->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> WebRTCManager::sendFile(std::shared_ptr<Peer> peer,
                                              server::WebRTCOfferRequest request) {
  try {
    const auto offered = Clock::now();
    // Both deadlines count from the offer. For example, with answerWait 30 s and openWait 60 s,
    // the answer must arrive within 30 s and the channel must open within 60 s.
    if (!co_await waitUntil(peer, Condition::RemoteDescription,
                            offered + std::min(settings_.answerWait, settings_.openWait))) {
      log_->info("Peer {} did not answer its offer in time; closing it", peer->id);
      cleanupPeer(peer);
      co_return;
    }
    if (!co_await waitUntil(peer, Condition::ChannelOpen, offered + settings_.openWait)) {
      log_->info("Peer {} did not open its data channel in time; closing it", peer->id);
      cleanupPeer(peer);
      co_return;
    }
  } catch (const TransferCancelled&) {
    // A cancelled task leaves the peer to whoever cancelled it, such as shut-down or the failing
    // createOffer.
    co_return;
  } catch (const PeerGoneBeforeOpen&) {
    log_->info("Peer {} closed before its data channel opened", peer->id);
    cleanupPeer(peer);
    co_return;
  }
  // A peer that is no longer registered ends the task with an exception, which onTaskDone logs.
  if (!findPeer(peer->id)) throw std::runtime_error("Invalid peer: " + peer->id);
  const std::string resumeText =
      request.offset > 0 ? "Resuming file transfer from offset " + std::to_string(request.offset)
                         : std::string();
  if (peer->clientInfo) {
    const auto& c = *peer->clientInfo;
    log_->info("{} for {} browser on {}",
               resumeText.empty() ? std::string("Starting file transfer") : resumeText, c.browser,
               c.domain);
  } else {
    log_->info("{} (client info not yet available)",
               resumeText.empty() ? std::string("Starting file transfer") : resumeText);
  }
  try {
    _handleStartDownloadActions(request.size);
  } catch (const PermissionDeniedError& e) {
    log_->warn("File transfer validation failed: {}", e.what());
    cleanupPeer(peer);
    co_return;
  }
  co_await streamItem(std::move(peer), std::move(request));
}

asio::awaitable<void> WebRTCManager::streamItem(std::shared_ptr<Peer> peer,
                                                server::WebRTCOfferRequest request) {
  std::unique_ptr<reader::SourceReader> source;
  std::unique_ptr<server::MessageEncryptor> encryptor;
  std::unique_ptr<progress::Progress> display;
  try {
    source = reader::SourceReader::build(request.path);
    if (request.encryption != nullptr) {
      // Frames carry the item's own chunk indices (and nonces): the offset is a whole chunk (the
      // offer route refuses others) and the encryptor refuses pieces that are not whole chunks.
      encryptor = request.encryption->createWebRTCEncryptor(
          source->contentName(), request.size, request.offset / request.encryption->chunkSize());
    }
    progress::ProgressOptions options;
    options.sizeFormatter = [](double bytes) { return util::formatSize(bytes); };
    options.loggerCallback = [this](std::string_view line) { print(std::string(line)); };
    options.useBar = settings_.progressBar;
    display = std::make_unique<progress::Progress>(request.size, std::move(options));
    // A resumed transfer shows progress starting from its offset.
    if (request.offset > 0) display->update(request.offset);
  } catch (const std::exception& e) {
    // Nothing was sent: the receiver gives up on its own and falls back to HTTP.
    log_->error("Preparing the transfer for peer {} failed: {}", peer->id, e.what());
    cleanupPeer(peer);
    co_return;
  }

  std::uint64_t sent = 0;
  try {
    // A piece travels as one message: it must fit the receiver's a=max-message-size, also with
    // a frame's header around it (receivers commonly advertise exactly the chunk size).
    const std::uint64_t overhead = encryptor ? e2ee::E2EEFramerBase::HEADER_SIZE : 0;
    const std::uint64_t limit = peer->channel->maxMessageSize();
    const std::uint64_t pieceSize =
        limit > overhead ? std::min(settings_.chunkSize, limit - overhead) : settings_.chunkSize;
    if (pieceSize < settings_.chunkSize) {
      log_->debug("Pieces of {} bytes for peer {} (its message limit is {})", pieceSize, peer->id,
                  limit);
    }
    auto cursor = source->iterChunks(pieceSize, static_cast<std::int64_t>(request.offset));
    // Only local Chrome or Edge receivers are paced; without client info, nothing is paced.
    const bool paced =
        peer->clientInfo && peer->clientInfo->isLocalConnection &&
        (peer->clientInfo->browser == "chrome" || peer->clientInfo->browser == "edge");
    std::uint64_t sincePause = 0;
    for (;;) {
      // Each piece clears flushed before it is sent, so the next round waits for the
      // buffered-amount-low callback. A connection that drops during the wait throws
      // ConnectionError.
      co_await waitUntil(peer, Condition::Flushed, Clock::time_point::max());
      const auto block = cursor->next();
      // An empty block marks the end of the source.
      if (block.empty()) break;
      const auto plain = std::as_bytes(block);
      peer->flushed = false;
      if (encryptor) {
        const std::span<const std::byte> frame = encryptor->processChunk(plain);
        peer->channel->send(std::span<const std::byte>(frame));
      } else {
        peer->channel->send(plain);
      }
      sent += plain.size();
      if (paced) {
        sincePause += plain.size();
        if (sincePause >= settings_.chromeEdgeLocalSleepInterval) {
          // After every chromeEdgeLocalSleepInterval bytes, the task pauses for
          // chromeEdgeLocalSleepDelay; a drop during the pause still throws.
          co_await waitUntil(peer, Condition::Never,
                             Clock::now() + settings_.chromeEdgeLocalSleepDelay);
          sincePause = 0;
        }
      }
      display->update(request.offset + sent, false, "P2P direct");
    }
    // EOF goes out only after the buffer has drained behind the last piece.
    co_await waitUntil(peer, Condition::Flushed, Clock::time_point::max());
    peer->channel->send(std::string_view("EOF"));
    display->update(request.offset + sent, true, "P2P direct");
    display->finishBar(true);

    print("Finish transfer " + sizeText(sent) + " for [#" + peer->id.substr(0, 5) +
          "], please wait for the recipient to finish downloading before you close the "
          "application..\n");

    if (!co_await waitUntil(peer, Condition::Completed, Clock::now() + settings_.completionWait)) {
      log_->warn(
          "Timeout waiting for browser completion signal for peer {}, proceeding with cleanup",
          peer->id);
    } else {
      // After the completion report, a further wait lets its HTTP answer go out before the peer is
      // closed.
      co_await waitUntil(peer, Condition::Answered, Clock::now() + ANSWER_WAIT);
    }
    cleanupPeer(peer);
    // The post-download callback runs only on this path, not after a timeout during opening, a
    // cancellation or an error.
    _handlePostDownloadActions(sent);
  } catch (const TransferCancelled&) {
    if (display) display->finishBar(false);
    co_return;
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (display) display->finishBar(false);
    log_->error("Error sending file: {}", describe(error));
    if (callbacks_.onException) {
      try {
        callbacks_.onException(error);
      } catch (const std::exception& e) {
        log_->error("WebRTC exception callback failed: {}", e.what());
      }
    }
    // Tells the receiver that the transfer failed; if the channel is already closed, the send
    // error is only logged.
    try {
      peer->channel->send(std::string_view("ERROR"));
    } catch (const std::exception& e) {
      log_->debug("Failed to send ERROR message to data channel: {}", e.what());
    }
    cleanupPeer(peer);
  }
}

// The peer is removed only if the map still holds this very object, so repeated calls leave the
// map untouched.
void WebRTCManager::cleanupPeer(const std::shared_ptr<Peer>& peer) {
  {
    std::lock_guard lock(peersMutex_);
    auto it = peers_.find(peer->id);
    if (it != peers_.end() && it->second == peer) peers_.erase(it);
  }
  // Closing joins nothing of ours; the connection's own thread stops when it is destroyed,
  // which happens here or when the send task lets go of the peer.
  if (peer->connection) peer->connection->close();
}

void WebRTCManager::onTaskDone(std::exception_ptr error) {
  if (error) log_->debug("Unhandled exception in async task: {}", describe(error));
  // Guarded so that the count never wraps below zero.
  if (runningTasks_ > 0) --runningTasks_;
  // Wakes shut-down's 50 ms wait so that it re-checks the count at once.
  tasksDone_->cancel();
}

void WebRTCManager::_handleStartDownloadActions(std::uint64_t /*size*/) {}

void WebRTCManager::_handlePostDownloadActions(std::uint64_t /*bytesSent*/) {
  if (callbacks_.onDownloadComplete) callbacks_.onDownloadComplete();
}

// --- shut-down -----------------------------------------------------------------------------

asio::awaitable<void> WebRTCManager::shutdownWebRTC() {
  // closed_ makes later offers throw. The copy lets the flags be set without holding peersMutex_.
  closed_ = true;
  std::map<std::string, std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(peersMutex_);
    peers = peers_;
  }
  for (auto& [id, peer] : peers) {
    peer->cancelled = true;
    peer->wake.cancel();
  }
  // Cancelled tasks end at their next resumption; wait until every one has.
  while (runningTasks_ > 0) {
    tasksDone_->expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ignored;
    co_await tasksDone_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  {
    std::lock_guard lock(peersMutex_);
    // merge adds only ids missing from the copy; peers_ is then cleared completely.
    peers.merge(peers_);
    peers_.clear();
  }
  for (auto& [id, peer] : peers) {
    try {
      if (peer->connection) peer->connection->close();
    } catch (const std::exception& e) {
      log_->debug("Closing peer {} failed: {}", id, e.what());
    }
  }
  // The connections are destroyed (their threads joined) as `peers` goes out of scope.
}

// On the loop thread, shut-down cannot be waited for without blocking the loop that runs it, so it
// is only spawned. From other threads, the wait is bounded by CLOSE_TIMEOUT, and a timeout or
// error is logged, not thrown.
void WebRTCManager::closeWebRTC() {
  if (thread_.get_id() == std::this_thread::get_id()) {
    asio::co_spawn(io_, shutdownWebRTC(), [this](std::exception_ptr error) {
      if (error) log_->error("Error closing WebRTC connections: {}", describe(error));
    });
    return;
  }
  try {
    std::future<void> done = asio::co_spawn(io_, shutdownWebRTC(), asio::use_future);
    if (done.wait_for(CLOSE_TIMEOUT) != std::future_status::ready) {
      throw std::runtime_error("timed out after 5 seconds");
    }
    done.get();
  } catch (const std::exception& e) {
    log_->error("Error closing WebRTC connections: {}", e.what());
  }
}

// --- policy and factory --------------------------------------------------------------------

nlohmann::json RelayOnlyWebRTCManager::createOffer(const server::WebRTCOfferRequest& /*request*/) {
  // Every offer is refused, so this engine never opens a peer connection.
  throw server::WebRTCDisabledError(REASON);
}

server::PeerEngineFactory makeWebRTCManagerFactory(bool forceRelay, bool cliMode) {
  return [forceRelay,
          cliMode](server::WebRTCCallbacks callbacks) -> std::unique_ptr<server::PeerEngine> {
    // Settings are read from the environment each time the factory builds an engine; forceRelay
    // selects the relay-only manager.
    WebRTCSettings settings =
        WebRTCSettings::fromEnvironment(settings::TRANSFER_CHUNK_SIZE(), cliMode);
    if (forceRelay) {
      return std::make_unique<RelayOnlyWebRTCManager>(std::move(callbacks), std::move(settings));
    }
    return std::make_unique<WebRTCManager>(std::move(callbacks), std::move(settings));
  };
}

}  // namespace qbm::webrtc
