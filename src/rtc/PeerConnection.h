#pragma once
// A WebRTC peer connection limited to data channels: ICE (libnice, trickle), DTLS 1.2 (OpenSSL,
// a fresh self-signed certificate per process, the peer's SDP fingerprint verified) and SCTP
// (usrsctp) carrying DCEP-negotiated channels.
//
// Use as offerer: createDataChannel, createOffer, setRemoteDescription(answer). As answerer:
// setRemoteDescription(offer), createAnswer; the offerer's channel arrives via onDataChannel.
// Candidates flow through onLocalCandidate/onGatheringDone and addRemoteCandidate; candidates that
// arrive before the remote description are queued.
//
// Ownership: owns every C handle below it and runs them on an event loop: its own (one thread per
// connection) or one shared with other connections (given at construction; the connection keeps
// it alive). Thread-safety: every method may be called from any thread; callbacks run on the
// event-loop thread and must be set before createOffer/setRemoteDescription. A callback may call
// methods of this object (they then run inline) but must not destroy it. The destructor closes
// the connection and releases its handles on the loop (joining its own loop's thread), also with
// data still buffered or a dead peer; it must not run on the loop thread.
//
// The stack behind it is reached through rtc/Stack.h (for qbm, the module qbm-rtc.so loaded on
// first use); construction and makeSharedEventLoop throw RtcError when it is unavailable.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rtc/Configuration.h"
#include "rtc/DataChannel.h"

namespace qbm::rtc {

class EventLoop;

// An event loop for several connections to share (its thread starts now).
std::shared_ptr<EventLoop> makeSharedEventLoop();

class PeerConnection {
 public:
  explicit PeerConnection(Configuration config, std::shared_ptr<EventLoop> sharedLoop = nullptr);
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  ~PeerConnection();

  // An ordered, reliable channel; it opens once the association is up. Offerer only.
  std::shared_ptr<DataChannel> createDataChannel(std::string label);

  // Writes the description and applies it as the local one; gathering starts.
  std::string createOffer();
  std::string createAnswer();
  // Throws SdpError for a malformed description, RtcError when it does not fit the state.
  void setRemoteDescription(std::string_view sdp, DescriptionType type);

  // Returns false when the candidate is valid but unusable here (TCP, an unresolved host name);
  // throws SdpError when the line is malformed.
  bool addRemoteCandidate(const IceCandidate& candidate);
  // The peer has sent all its candidates.
  void addRemoteEndOfCandidates();

  PeerState state() const;
  // The local certificate's SHA-256 fingerprint as written into descriptions.
  std::string localFingerprint() const;

  // Closes every channel and the connection (state Closed, no further callbacks except onClose of
  // channels). Idempotent.
  void close();

  void onLocalCandidate(std::function<void(IceCandidate)> callback);
  void onGatheringDone(std::function<void()> callback);
  void onStateChange(std::function<void(PeerState)> callback);
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);

  class Impl;  // the stack's connection (rtc/Stack.h)

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qbm::rtc
