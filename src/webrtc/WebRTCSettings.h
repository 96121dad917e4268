#pragma once
// The sender's settings read from the environment: the STUN servers handed to every peer
// connection and the pacing of local Chromium-family receivers.
//
// Plain values; thread-safety: a WebRTCSettings is read-only once built.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qbm::webrtc {

// Five public STUN servers (plain "stun:" URLs over UDP, no TURN, no credentials), tried in
// this order.
extern const std::vector<std::string> DEFAULT_ICE_SERVERS;

// The STUN servers: WEBRTC_ICE_SERVERS (comma-separated "stun:" URLs; set but empty means none)
// overrides DEFAULT_ICE_SERVERS. Entries of another scheme are dropped with a warning.
std::vector<std::string> iceServersFromEnvironment();

struct WebRTCSettings {
  std::vector<std::string> iceServers = DEFAULT_ICE_SERVERS;
  // Plaintext bytes per data-channel piece (TRANSFER_CHUNK_SIZE).
  std::uint64_t chunkSize = 262144;
  // A receiver reporting "chrome" or "edge" on a local connection gets a pause of
  // `chromeEdgeLocalSleepDelay` after every `chromeEdgeLocalSleepInterval` bytes.
  std::chrono::microseconds chromeEdgeLocalSleepDelay{47000};
  std::uint64_t chromeEdgeLocalSleepInterval = 262144;
  // How long an offer waits for its answer, and then the peer for its data channel to open,
  // before the peer is closed: offers that are never answered or connected must not hold their
  // sockets (and a place under the caps below) for long. Receivers answer within a second.
  std::chrono::milliseconds answerWait{30000};
  std::chrono::milliseconds openWait{300000};
  // Peers a share holds at once; an offer beyond a cap is refused like a policy refusal (403),
  // so the receiver downloads over HTTP. Pending: offered, data channel not open yet. The
  // per-client caps count the requests' address as this server sees it (behind the relay every
  // request comes from the tunnel, so they then apply to all receivers together).
  std::size_t maxPendingPeers = 16;
  std::size_t maxPeers = 32;
  std::size_t maxPendingPeersPerClient = 8;
  std::size_t maxPeersPerClient = 16;
  // How long a finished transfer waits for the receiver's completion report.
  std::chrono::milliseconds completionWait{30000};
  // Progress shown as a bar (command-line run) rather than periodic lines.
  bool progressBar = false;

  // WEBRTC_ICE_SERVERS, WEBRTC_CHROME_EDGE_LOCAL_SLEEP_DELAY (seconds, default 0.047),
  // WEBRTC_CHROME_EDGE_LOCAL_SLEEP_INTERVAL (bytes, default the chunk size); an unparsable value
  // leaves the default.
  static WebRTCSettings fromEnvironment(std::uint64_t chunkSize, bool progressBar);
};

}  // namespace qbm::webrtc
