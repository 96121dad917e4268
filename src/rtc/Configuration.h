#pragma once
// Settings of one peer connection and the values it reports to its user.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qbm::rtc {

struct Configuration {
  // "stun:host[:port]" URLs, tried in order; the first that resolves is used (libnice takes one
  // STUN server). Names are resolved by us with `stunResolveTimeout` per name, so a name that
  // cannot be resolved only costs that time and gathering always completes.
  std::vector<std::string> iceServers;
  std::chrono::milliseconds stunResolveTimeout{1500};
  // Host addresses to gather on. Empty: every interface address, plus 127.0.0.1 when
  // `includeLoopback` (libnice skips the loopback interface by itself).
  std::vector<std::string> localAddresses;
  bool includeLoopback = true;
  // The largest message we accept, advertised as a=max-message-size.
  std::uint64_t maxMessageSize = 262144;
  // Silence from the peer (no datagram at all; SCTP heartbeats run every second) after which the
  // connection is reported disconnected, then failed.
  std::chrono::milliseconds disconnectedAfter{5000};
  std::chrono::milliseconds failedAfter{15000};
  // Kernel buffers of the selected UDP socket; forced when allowed (root), else best effort.
  int udpSocketBuffer = 8 * 1024 * 1024;
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

const char* toString(PeerState state);

// One candidate as the signalling carries it.
struct IceCandidate {
  std::string candidate;  // "candidate:..." line
  std::string sdpMid = "0";
  int sdpMLineIndex = 0;
};

enum class DescriptionType { Offer, Answer };

}  // namespace qbm::rtc
