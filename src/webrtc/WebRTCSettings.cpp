/*
 * Turns the environment into sender settings: the STUN list is split from one comma-separated
 * variable, and the pacing of local Chromium-family receivers is read as seconds and bytes, with
 * out-of-range or zero values falling back to the defaults.
 */
#include "webrtc/WebRTCSettings.h"

#include <cmath>

#include "kernel/Environment.h"
#include "kernel/Logging.h"

namespace qbm::webrtc {

const std::vector<std::string> DEFAULT_ICE_SERVERS = {
    "stun:stun.l.google.com:19302",   "stun:stun.cloudflare.com:3478",
    "stun:stun.nextcloud.com:443",    "stun:stun.relay.metered.ca:80",
    "stun:stun.relay.metered.ca:443",
};

std::vector<std::string> iceServersFromEnvironment() {
  auto text = kernel::envText("WEBRTC_ICE_SERVERS");
  if (!text) return DEFAULT_ICE_SERVERS;
  std::vector<std::string> servers;
  std::size_t start = 0;
  // The `<=` lets a final empty piece be visited, so a set but empty variable gives an empty list
  // (start 0, piece "", loop ends at start 1) and a trailing comma adds nothing.
  while (start <= text->size()) {
    std::size_t comma = text->find(',', start);
    if (comma == std::string::npos) comma = text->size();
    std::string entry = text->substr(start, comma - start);
    const auto first = entry.find_first_not_of(" \t");
    const auto last = entry.find_last_not_of(" \t");
    entry = first == std::string::npos ? std::string() : entry.substr(first, last - first + 1);
    // A bare "stun:" with no host is warned about and dropped; " stun:a:1 , turn:b" keeps
    // "stun:a:1" and warns about "turn:b".
    if (entry.rfind("stun:", 0) == 0 && entry.size() > 5) {
      servers.push_back(entry);
    } else if (!entry.empty()) {
      kernel::getLogger("WebRTC")->warn("Ignoring ICE server '{}': only stun: URLs are used",
                                        entry);
    }
    start = comma + 1;
  }
  return servers;
}

WebRTCSettings WebRTCSettings::fromEnvironment(std::uint64_t chunkSize, bool progressBar) {
  WebRTCSettings settings;
  settings.iceServers = iceServersFromEnvironment();
  settings.chunkSize = chunkSize;
  settings.progressBar = progressBar;
  double delay = kernel::envOr<double>("WEBRTC_CHROME_EDGE_LOCAL_SLEEP_DELAY", 0.047);
  // NaN, infinity or a delay outside 0 to 60 seconds keeps 0.047 s, which rounds to 47000
  // microseconds.
  if (!std::isfinite(delay) || delay < 0 || delay > 60) delay = 0.047;
  settings.chromeEdgeLocalSleepDelay =
      std::chrono::microseconds(static_cast<std::int64_t>(std::llround(delay * 1e6)));
  settings.chromeEdgeLocalSleepInterval =
      kernel::envOr<std::uint64_t>("WEBRTC_CHROME_EDGE_LOCAL_SLEEP_INTERVAL", chunkSize);
  // A zero interval falls back to the chunk size, like an unset one.
  if (settings.chromeEdgeLocalSleepInterval == 0) settings.chromeEdgeLocalSleepInterval = chunkSize;
  return settings;
}

}  // namespace qbm::webrtc
