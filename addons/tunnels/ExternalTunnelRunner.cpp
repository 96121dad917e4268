/*
 * Wraps another tunnel runner so that the preferred external tunnel, when there is one, supplies
 * the client and the thread. Clients are asked of the provider first, and the refined runner's
 * client is used if that throws. Threads follow the client's kind: an ExternalClient gets an
 * ExternalTunnelThread with a fresh result queue, and any other client goes back to the refined
 * runner.
 */
#include "addons/tunnels/ExternalTunnelRunner.h"

#include "addons/tunnels/ExternalTunnelThread.h"
#include "addons/tunnels/TunnelRunnerProvider.h"
#include "kernel/Logging.h"

namespace qbm::addons::tunnels {

// The preferred tunnel is computed once, here, by re-reading the settings file, so a later change
// of preference does not reach this runner; this relies on provider_ being declared, and so set,
// before preferredTunnel_.
ExternalTunnelRunner::ExternalTunnelRunner(std::uint64_t fileSize,
                                           std::optional<net::ProxyConfig> proxyConfig,
                                           std::unique_ptr<tunnel::TunnelRunner> base,
                                           std::shared_ptr<const TunnelRunnerProvider> provider)
    : TunnelRunner(fileSize, std::move(proxyConfig)),
      base_(std::move(base)),
      provider_(std::move(provider)),
      preferredTunnel_(provider_->getPreferredTunnel()) {}

// The thread may hold a client of the refined runner: end it while that runner still exists.
ExternalTunnelRunner::~ExternalTunnelRunner() { stop(); }

std::string ExternalTunnelRunner::getTunnelType() const {
  if (!preferredTunnel_) return base_->getTunnelType();
  // An entry without a string "name" falls through to the key itself.
  if (const auto entry = provider_->getTunnelConfig(*preferredTunnel_)) {
    if (const auto name = entry->find("name"); name != entry->end() && name->is_string()) {
      return name->get<std::string>();
    }
  }
  return *preferredTunnel_;
}

std::unique_ptr<tunnel::TunnelClient> ExternalTunnelRunner::createClient(std::uint16_t port) {
  if (preferredTunnel_) {
    // Errors from the provider, such as an entry whose command cannot be built, are logged and end
    // in the refined runner's client.
    try {
      return provider_->createTunnelClient(*preferredTunnel_, port);
    } catch (const std::exception& e) {
      kernel::getLogger("Tunnels")->warn("External tunnel {} failed: {}", *preferredTunnel_,
                                         e.what());
    }
  }
  return base_->createClient(port);
}

std::pair<std::unique_ptr<tunnel::TunnelThread>, std::shared_ptr<tunnel::TunnelResultQueue>>
ExternalTunnelRunner::createTunnelThread(std::unique_ptr<tunnel::TunnelClient> client) {
  // Ownership moves from `client` into the new unique_ptr: release must follow the successful
  // cast, or both would delete the object.
  if (auto* external = dynamic_cast<ExternalClient*>(client.get())) {
    client.release();
    auto queue = std::make_shared<tunnel::TunnelResultQueue>();
    return {
        std::make_unique<ExternalTunnelThread>(queue, std::unique_ptr<ExternalClient>(external)),
        queue};
  }
  return base_->createTunnelThread(std::move(client));
}

}  // namespace qbm::addons::tunnels
