// The stack's peer connection: ICE, DTLS and SCTP on one event loop, and the stack's entry point.
#include <openssl/rand.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "kernel/Logging.h"
#include "rtc/Certificate.h"
#include "rtc/DtlsTransport.h"
#include "rtc/Errors.h"
#include "rtc/EventLoop.h"
#include "rtc/IceAgent.h"
#include "rtc/SctpTransport.h"
#include "rtc/Sdp.h"
#include "rtc/Stack.h"

namespace qbm::rtc {
namespace {

// SCTP port written into the local description and used as the local port when the association
// starts; the remote port comes from the remote description instead.
constexpr std::uint16_t SCTP_PORT = 5000;
// Period of the loop timer that drives DTLS retransmissions, SCTP polling and the silence checks
// in tick().
constexpr auto TICK = std::chrono::milliseconds(50);

auto logger() {
  static auto l = kernel::getLogger("rtc");
  return l;
}

// Closed and Failed are final: setState never leaves Closed, and leaves Failed only for Closed.
bool terminal(PeerState s) { return s == PeerState::Closed || s == PeerState::Failed; }

// Everything below runs on loop_ unless noted; the destructor releases the handles on the loop.
class StackConnection final : public PeerConnection::Impl {
 public:
  // Uses the given loop when there is one, else owns a fresh one. The SCTP transport exists from
  // here but starts only when DTLS reaches Connected. Its packet sink reads dtlsForSending_, so a
  // packet produced before a remote description, or after release, is reported as not sent (false)
  // instead of reaching a missing DTLS transport.
  StackConnection(Configuration config, std::shared_ptr<EventLoop> sharedLoop)
      : config_(std::move(config)),
        stun_(resolveStunServer(config_)),
        loopHolder_(sharedLoop ? std::move(sharedLoop) : std::make_shared<EventLoop>()),
        loop_(*loopHolder_) {
    sessionId_ = randomSessionId();
    SctpTransport::Events events;
    events.connected = [this] { setState(PeerState::Connected); };
    events.closed = [this](const std::string& reason) {
      logger()->debug("SCTP association ended: {}", reason);
      setState(PeerState::Closed);
    };
    events.incomingChannel = [this](std::shared_ptr<DataChannel> channel) {
      auto cb = copyCallback(onDataChannel_);
      if (cb) cb(std::move(channel));
    };
    // Lets DTLS group the records produced by one usrsctp call; with no DTLS transport yet, both
    // events do nothing.
    events.beginOutput = [this] {
      if (DtlsTransport* dtls = dtlsForSending_.load()) dtls->beginBatch();
    };
    events.endOutput = [this] {
      if (DtlsTransport* dtls = dtlsForSending_.load()) dtls->endBatch();
    };
    sctp_ = std::make_shared<SctpTransport>(
        loop_,
        [this](std::span<const std::byte> packet) {
          DtlsTransport* dtls = dtlsForSending_.load();
          return dtls && dtls->send(packet);
        },
        std::move(events), config_.maxMessageSize);
    // Registered here and removed only in releaseOnLoop, so tick() never runs after the transports
    // are released.
    tickTimer_ = loop_.addTimer(TICK, [this] { tick(); });
  }

  ~StackConnection() override {
    // Everything that the loop can reach is released on the loop, so a shared loop never runs
    // a task of this connection halfway through its destruction. Posted tasks still queued hold
    // the transport only weakly and find it gone.
    try {
      loop_.invoke([this] {
        // A failure while closing is only logged, so the handles are still released on the loop.
        try {
          closeOnLoop();
        } catch (const std::exception& e) {
          logger()->debug("Closing peer connection: {}", e.what());
        }
        releaseOnLoop();
      });
    } catch (const RtcError&) {
      releaseOnLoop();  // the loop has stopped: nothing runs on it any more
    }
  }

  // Runs on the caller's thread, not the loop. The transport queues the channel and assigns its
  // stream once the association is up; if it already is, addChannel posts the opening to the loop.
  std::shared_ptr<DataChannel> createDataChannel(std::string label) override {
    auto channel = std::make_shared<DataChannel>(std::move(label), sctp_);
    sctp_->addChannel(channel);
    return channel;
  }

  // Valid only on a fresh connection. It makes the controlling ICE agent, writes an actpass
  // description with mid "0", and only then starts gathering, so local candidates follow the offer
  // text.
  std::string createOffer() override {
    return loop_.invoke([this] {
      if (terminal(state_.load())) throw RtcError("Peer connection is closed");
      if (localSet_ || remoteSet_) throw RtcError("createOffer: negotiation already started");
      offerer_ = true;
      makeAgent(true);
      localSet_ = true;
      std::string sdp = writeLocal(DtlsSetup::ActPass, "0");
      ice_->gather();
      return sdp;
    });
  }

  // Needs a remote offer and no local description yet. The agent already exists from
  // setRemoteDescription; the answer says setup active and repeats the offer's mid.
  std::string createAnswer() override {
    return loop_.invoke([this] {
      if (terminal(state_.load())) throw RtcError("Peer connection is closed");
      if (offerer_ || !remoteSet_ || localSet_) throw RtcError("createAnswer: no remote offer");
      localSet_ = true;
      std::string sdp = writeLocal(DtlsSetup::Active, remote_.mid);
      ice_->gather();
      return sdp;
    });
  }

  // Parsing runs on the caller's thread before the loop is entered, so a malformed description
  // throws without touching any state. For an offer, we answer as DTLS client. For an answer, our
  // role follows the remote setup: passive makes us client and active makes us server; actpass is
  // refused. DTLS sends through ICE, and starts at once if ICE already connected.
  void setRemoteDescription(std::string_view sdp, DescriptionType type) override {
    SessionDescription remote = parseSessionDescription(sdp);
    loop_.invoke([this, remote = std::move(remote), type]() mutable {
      if (terminal(state_.load())) throw RtcError("Peer connection is closed");
      if (remoteSet_) throw RtcError("Remote description already set");
      bool client = false;
      if (type == DescriptionType::Offer) {
        if (localSet_) throw RtcError("Unexpected remote offer");
        offerer_ = false;
        makeAgent(false);
        client = true;  // our answer says a=setup:active
      } else {
        if (!offerer_ || !localSet_) throw RtcError("Unexpected remote answer");
        if (remote.setup == DtlsSetup::ActPass) {
          throw SdpError("An answer must say a=setup:active or passive");
        }
        client = remote.setup == DtlsSetup::Passive;
      }
      remote_ = std::move(remote);
      remoteSet_ = true;
      dtls_ = std::make_unique<DtlsTransport>(
          client, remote_.fingerprint,
          [this](const PacketBuffer& datagrams) { ice_->send(datagrams); });
      // Publishes a non-owning pointer for the SCTP sink, which can run on usrsctp's timer thread;
      // releaseOnLoop clears it before dtls_ is destroyed.
      dtlsForSending_.store(dtls_.get());
      ice_->setRemoteCredentials(remote_.iceUfrag, remote_.icePwd);
      for (const auto& c : remote_.candidates) ice_->addRemoteCandidate(c);
      // Candidates trickled before the description are applied after those in it, then dropped
      // from the queue.
      for (const auto& c : queued_) ice_->addRemoteCandidate(c);
      queued_.clear();
      if (remote_.endOfCandidates || remoteDone_) ice_->remoteGatheringDone();
      setState(PeerState::Connecting);
      // onIceState skips startDtls while dtls_ does not exist, so an ICE connection that came
      // first is picked up here.
      if (iceConnected_) startDtls();
    });
  }

  // End-of-candidates markers take their own path; other lines are parsed on the caller's thread.
  // Returns false once closed, and for anything but UDP component 1. Before the remote
  // description, a candidate is queued and reported as accepted. The queue holds at most 256
  // entries; further ones are dropped but still return true.
  bool addRemoteCandidate(const IceCandidate& candidate) override {
    if (isEndOfCandidates(candidate.candidate)) {
      addRemoteEndOfCandidates();
      return true;
    }
    CandidateLine line = parseCandidateLine(candidate.candidate);
    return loop_.invoke([this, line = std::move(line)] {
      if (terminal(state_.load())) return false;
      if (line.transport != "udp" || line.component != 1) return false;
      if (!remoteSet_) {
        // Trickled candidates may overtake the description (RFC 8838 4.x): keep them for later.
        if (queued_.size() < 256) queued_.push_back(line);
        return true;
      }
      return ice_->addRemoteCandidate(line);
    });
  }

  // Remembers the marker so a later setRemoteDescription can apply it; it is passed on now only
  // when the agent already has remote credentials.
  void addRemoteEndOfCandidates() override {
    loop_.invoke([this] {
      remoteDone_ = true;
      if (remoteSet_ && ice_) ice_->remoteGatheringDone();
    });
  }

  void close() override {
    try {
      loop_.invoke([this] { closeOnLoop(); });
    } catch (const RtcError&) {
      // The loop has stopped already: nothing left to close.
    }
  }

  // Read without the loop: state_ is atomic and written only by setState.
  PeerState state() const override { return state_.load(); }

  void onLocalCandidate(std::function<void(IceCandidate)> callback) override {
    setCallback(onLocalCandidate_, std::move(callback));
  }
  void onGatheringDone(std::function<void()> callback) override {
    setCallback(onGatheringDone_, std::move(callback));
  }
  void onStateChange(std::function<void(PeerState)> callback) override {
    setCallback(onStateChange_, std::move(callback));
  }
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) override {
    setCallback(onDataChannel_, std::move(callback));
  }

 private:
  // Callbacks may be set from any thread. The loop takes a copy under the same mutex
  // (copyCallback) and calls the copy outside the lock, so a callback may replace any callback
  // without deadlock.
  template <typename F>
  void setCallback(F& slot, F callback) {
    std::lock_guard lock(callbackMutex_);
    slot = std::move(callback);
  }

  // Fills all 8 bytes from OpenSSL's generator, then clears the top two bits, so the value stays
  // below 2^62.
  static std::uint64_t randomSessionId() {
    std::uint64_t id = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
    return id & 0x3FFFFFFFFFFFFFFFULL;  // o= session ids are positive 63-bit numbers
  }

  template <typename F>
  F copyCallback(const F& slot) {
    std::lock_guard lock(callbackMutex_);
    return slot;
  }

  // controlling is true only on the offering side. Each event runs on the loop; local candidates
  // carry localMid_ and index 0.
  void makeAgent(bool controlling) {
    IceAgent::Events events;
    events.localCandidate = [this](const CandidateLine& line) {
      auto cb = copyCallback(onLocalCandidate_);
      if (cb) cb(IceCandidate{writeCandidateLine(line), localMid_, 0});
    };
    events.gatheringDone = [this] {
      auto cb = copyCallback(onGatheringDone_);
      if (cb) cb();
    };
    events.stateChanged = [this](IceAgent::State s) { onIceState(s); };
    events.datagram = [this](std::span<const std::byte> d) { onDatagram(d); };
    ice_ = std::make_unique<IceAgent>(loop_, config_, stun_, controlling, std::move(events));
  }

  // Must follow makeAgent, since it reads the agent's credentials. It stores the mid in localMid_
  // for candidates reported later.
  std::string writeLocal(DtlsSetup setup, const std::string& mid) {
    SessionDescription local;
    local.iceUfrag = ice_->ufrag();
    local.icePwd = ice_->pwd();
    local.fingerprint = Certificate::get().fingerprint();
    local.setup = setup;
    local.mid = mid;
    localMid_ = mid;
    local.sctpPort = SCTP_PORT;
    local.maxMessageSize = config_.maxMessageSize;
    return writeSessionDescription(local, sessionId_);
  }

  // Connected restarts the silence clock, so tick() measures from now; DTLS starts only once
  // setRemoteDescription has created dtls_. States other than Connected and Failed are ignored.
  void onIceState(IceAgent::State s) {
    if (s == IceAgent::State::Connected) {
      iceConnected_ = true;
      lastReceive_ = std::chrono::steady_clock::now();
      if (dtls_) startDtls();
    } else if (s == IceAgent::State::Failed) {
      logger()->debug("ICE failed");
      fail("ICE failed");
    }
  }

  // Both onIceState and setRemoteDescription can reach this; the flag starts DTLS only once.
  void startDtls() {
    if (dtlsStarted_) return;
    dtlsStarted_ = true;
    dtls_->start();
  }

  // Any datagram, even one dropped below, counts as a sign of life and turns Disconnected back
  // into Connected. By its first byte, a STUN message (0 or 1) is dropped, while a DTLS handshake
  // record (22) goes on to DTLS.
  void onDatagram(std::span<const std::byte> datagram) {
    lastReceive_ = std::chrono::steady_clock::now();
    if (state_.load() == PeerState::Disconnected) setState(PeerState::Connected);
    // RFC 7983: DTLS records start with a content type byte in 20..63; nothing else is ours.
    if (!dtls_ || !iceConnected_ || datagram.empty()) return;
    auto first = static_cast<std::uint8_t>(datagram[0]);
    if (first < 20 || first > 63) return;
    // records_ is reused to keep its capacity; it is cleared so SCTP sees only this datagram's
    // records.
    records_.clear();
    auto before = dtls_->status();
    auto after = dtls_->handleDatagram(datagram, records_);
    // SCTP starts exactly on the Handshaking to Connected transition; the DTLS role picks the
    // stream parity. Records decrypted from that same datagram are fed to SCTP after it started.
    if (before == DtlsTransport::Status::Handshaking && after == DtlsTransport::Status::Connected) {
      try {
        sctp_->start(dtls_->isClient(), SCTP_PORT, remote_.sctpPort, remote_.maxMessageSize);
      } catch (const std::exception& e) {
        logger()->warn("Cannot start SCTP: {}", e.what());
        fail(e.what());
        return;
      }
    }
    // What usrsctp answers to the whole datagram (several records when the kernel merged a
    // batch) goes out together.
    dtls_->beginBatch();
    for (std::size_t i = 0; i < records_.size(); ++i) sctp_->input(records_[i]);
    dtls_->endBatch();
    if (after == DtlsTransport::Status::Failed) {
      logger()->warn("DTLS failed: {}", dtls_->failure());
      fail(dtls_->failure());
    } else if (after == DtlsTransport::Status::Closed && before != after) {
      sctp_->shutdown();
      setState(PeerState::Closed);
    }
  }

  // With disconnectedAfter at 5 s and failedAfter at 15 s, 6 s of silence turns Connected into
  // Disconnected, and 16 s fails the connection from either state. Before ICE connects, the state
  // is neither, so lastReceive_ is not used.
  void tick() {
    if (dtls_ && dtlsStarted_) dtls_->handleTimer();
    sctp_->poll();
    PeerState s = state_.load();
    if (s != PeerState::Connected && s != PeerState::Disconnected) return;
    auto silence = std::chrono::steady_clock::now() - lastReceive_;
    if (silence > config_.failedAfter) {
      fail("peer silent");
    } else if (silence > config_.disconnectedAfter && s == PeerState::Connected) {
      setState(PeerState::Disconnected);
    }
  }

  // Ignored once the state is final, so the first reason wins.
  void fail(const std::string& reason) {
    if (terminal(state_.load())) return;
    logger()->debug("Peer connection failed: {}", reason);
    // Channels close before the state is announced, so a listener sees them closed.
    sctp_->shutdown();
    setState(PeerState::Failed);
  }

  // The timer goes first, so tick() cannot run on released objects. dtlsForSending_ is cleared
  // before dtls_ is reset, so any packet the SCTP transport still emits finds no DTLS transport
  // instead of a destroyed one.
  void releaseOnLoop() {
    loop_.removeTimer(tickTimer_);
    tickTimer_ = 0;
    dtlsForSending_.store(nullptr);
    sctp_.reset();
    dtls_.reset();
    ice_.reset();
  }

  // The state can already be Closed through SCTP's closed event without the transports having been
  // shut down. closed_ makes this shutdown happen once.
  void closeOnLoop() {
    if (state_.load() == PeerState::Closed && closed_) return;
    closed_ = true;
    sctp_->shutdown();
    if (dtls_) dtls_->shutdown();
    setState(PeerState::Closed);
  }

  // Drops repeats of the current state and enforces the final states; the callback runs on the
  // loop with the new state.
  void setState(PeerState next) {
    PeerState current = state_.load();
    if (current == next || current == PeerState::Closed) return;
    if (current == PeerState::Failed && next != PeerState::Closed) return;
    state_.store(next);
    auto cb = copyCallback(onStateChange_);
    if (cb) cb(next);
  }

  const Configuration config_;
  const std::optional<StunServer> stun_;
  std::uint64_t sessionId_ = 0;
  std::mutex callbackMutex_;  // guards the on*_ callbacks
  std::function<void(IceCandidate)> onLocalCandidate_;
  std::function<void()> onGatheringDone_;
  std::function<void(PeerState)> onStateChange_;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
  // Atomic because state() reads it from any thread.
  std::atomic<PeerState> state_{PeerState::New};

  // Negotiation flags, touched only on the loop.
  bool offerer_ = false;
  bool localSet_ = false;
  bool remoteSet_ = false;
  bool remoteDone_ = false;
  bool iceConnected_ = false;
  bool dtlsStarted_ = false;
  bool closed_ = false;
  std::string localMid_ = "0";
  SessionDescription remote_;
  std::vector<CandidateLine> queued_;
  PacketBuffer records_;
  // Zero until ICE connects; tick() ignores it before then.
  std::chrono::steady_clock::time_point lastReceive_{};

  // Declared before the transports: destroyed after them. An own loop's thread is joined when
  // the last reference goes, after ~Impl released everything on it.
  std::shared_ptr<EventLoop> loopHolder_;
  // Refers into loopHolder_, which stays alive for the whole connection.
  EventLoop& loop_;
  unsigned tickTimer_ = 0;
  std::unique_ptr<IceAgent> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::atomic<DtlsTransport*> dtlsForSending_{nullptr};
  std::shared_ptr<SctpTransport> sctp_;
};

// Each connect() makes an independent connection; makeSharedEventLoop gives callers a loop that
// several connections can share.
class LinkedStack final : public Stack {
 public:
  std::shared_ptr<PeerConnection::Impl> connect(
      Configuration config, std::shared_ptr<EventLoop> sharedLoop) const override {
    return std::make_shared<StackConnection>(std::move(config), std::move(sharedLoop));
  }
  std::shared_ptr<EventLoop> makeSharedEventLoop() const override {
    return std::make_shared<EventLoop>();
  }
  std::string localFingerprint() const override { return Certificate::get().fingerprint(); }
};

}  // namespace
}  // namespace qbm::rtc

// The function-local static gives one stack per process, built on the first call.
extern "C" __attribute__((visibility("default"))) const qbm::rtc::Stack* qbm_rtc_stack() {
  static const qbm::rtc::LinkedStack stack;
  return &stack;
}
