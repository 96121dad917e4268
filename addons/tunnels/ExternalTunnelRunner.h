#pragma once
// The share's tunnel runner when the tunnels add-on is loaded: starts the preferred external
// tunnel (a program or a fixed URL) when one is usable, and otherwise behaves as the runner it
// refines (the built-in one, or an add-on's), to which it delegates its hooks.
//
// Owns the refined runner (used only for its hooks; this runner keeps its own tunnel thread) and
// shares the provider. Thread-safety: as TunnelRunner.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tunnel/TunnelRunner.h"

namespace qbm::addons::tunnels {

class TunnelRunnerProvider;

class ExternalTunnelRunner : public tunnel::TunnelRunner {
 public:
  ExternalTunnelRunner(std::uint64_t fileSize, std::optional<net::ProxyConfig> proxyConfig,
                       std::unique_ptr<tunnel::TunnelRunner> base,
                       std::shared_ptr<const TunnelRunnerProvider> provider);
  ~ExternalTunnelRunner() override;

  // The external entry's `name` (its key without one), else the refined runner's type.
  std::string getTunnelType() const override;
  std::optional<std::string> getProxyInfo() const override { return base_->getProxyInfo(); }
  std::unique_ptr<tunnel::TunnelClient> createClient(std::uint16_t port) override;
  std::pair<std::unique_ptr<tunnel::TunnelThread>, std::shared_ptr<tunnel::TunnelResultQueue>>
  createTunnelThread(std::unique_ptr<tunnel::TunnelClient> client) override;

  const std::optional<std::string>& preferredTunnel() const { return preferredTunnel_; }

 private:
  std::unique_ptr<tunnel::TunnelRunner> base_;
  std::shared_ptr<const TunnelRunnerProvider> provider_;
  std::optional<std::string> preferredTunnel_;
};

}  // namespace qbm::addons::tunnels
