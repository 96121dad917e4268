#pragma once
// The WebRTC stack behind PeerConnection (ICE, DTLS, SCTP and their libraries). Programs reach it
// through `stack()`: linked in (tools and tests link qbm_rtc_stack) or, for qbm, loaded from the
// shared module qbm-rtc.so on first use, so the libraries it pulls in cost nothing until a
// peer-to-peer transfer starts.
//
// Thread-safety: `stack()` and `peerToPeerUnavailable()` may be called from any thread; the
// objects follow PeerConnection's rules.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rtc/Configuration.h"
#include "rtc/DataChannel.h"
#include "rtc/PeerConnection.h"

namespace qbm::rtc {

// One connection of the stack; PeerConnection forwards to it (see there for the contract).
class PeerConnection::Impl {
 public:
  virtual ~Impl() = default;
  virtual std::shared_ptr<DataChannel> createDataChannel(std::string label) = 0;
  virtual std::string createOffer() = 0;
  virtual std::string createAnswer() = 0;
  virtual void setRemoteDescription(std::string_view sdp, DescriptionType type) = 0;
  virtual bool addRemoteCandidate(const IceCandidate& candidate) = 0;
  virtual void addRemoteEndOfCandidates() = 0;
  virtual PeerState state() const = 0;
  virtual void close() = 0;
  virtual void onLocalCandidate(std::function<void(IceCandidate)> callback) = 0;
  virtual void onGatheringDone(std::function<void()> callback) = 0;
  virtual void onStateChange(std::function<void(PeerState)> callback) = 0;
  virtual void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) = 0;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual std::shared_ptr<PeerConnection::Impl> connect(Configuration config,
                                                        std::shared_ptr<EventLoop> sharedLoop) const = 0;
  virtual std::shared_ptr<EventLoop> makeSharedEventLoop() const = 0;
  virtual std::string localFingerprint() const = 0;
};

// The stack, found through its entry point `extern "C" const Stack* qbm_rtc_stack()`; throws RtcError (logged once, as a warning) when it is neither linked in nor
// loadable.
const Stack& stack();

}  // namespace qbm::rtc
