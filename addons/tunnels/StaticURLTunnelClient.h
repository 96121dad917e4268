#pragma once
// A fixed public URL that the user already routes to this machine: no process, no traffic.
// The entry's "{port}" is replaced by the local server's port.
//
// Owns a copy of its entry. Thread-safety: `connect`/`listen` on the tunnel thread; `stop`,
// `shutdown` and `getTunnelURL` from any thread (a mutex and a condition guard `running_`).

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "addons/tunnels/ExternalClient.h"

namespace qbm::addons::tunnels {

class StaticURLTunnelClient : public ExternalClient {
 public:
  StaticURLTunnelClient(TunnelEntry config, std::uint16_t localPort);

  bool connect() override;
  void listen() override;
  void stop() override;
  void shutdown() override { stop(); }
  std::optional<std::string> getTunnelURL() const override;

 private:
  TunnelEntry config_;
  std::uint16_t localPort_;
  const std::string publicUrl_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;    // guarded by mutex_
  bool connected_ = false;  // guarded by mutex_
};

}  // namespace qbm::addons::tunnels
