#pragma once
// What the external tunnel thread drives: a tunnel client whose steps block the calling thread
// (an external program, or a fixed URL), unlike the built-in protocol client that runs on an
// event loop.
//
// Thread-safety: `connect` and `listen` run on the tunnel thread; `stop`, `shutdown` and
// `getTunnelURL` may be called from any thread.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tunnel/TunnelClient.h"

namespace qbm::addons::tunnels {

// One entry of "tunnels.json", members in file order.
using TunnelEntry = nlohmann::ordered_json;

class ExternalClient : public tunnel::TunnelClient {
 public:
  // True once the public URL is known; false when the tunnel could not be opened.
  virtual bool connect() = 0;
  // Blocks while the tunnel is up; throws when it went away by itself.
  virtual void listen() = 0;
  virtual void stop() = 0;
  virtual void shutdown() = 0;
  // Blocks until nothing the client started is left running, at most `timeout`; true when so.
  virtual bool waitReleased(std::chrono::milliseconds /*timeout*/) { return true; }
};

// "{port}" (and "{localhost}" when `withLocalhost`) replaced in `text`.
std::string substitutePlaceholders(std::string text, std::uint16_t port, bool withLocalhost);

}  // namespace qbm::addons::tunnels
