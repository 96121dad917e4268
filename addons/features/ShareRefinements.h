#pragma once
// The account add-on's refinements of the share flow's four roles. Each takes the factory the
// share flow would use and answers one that builds the refined object:
// - identifier generator: the share alias (percent-encoded) instead of a random identifier;
// - tunnel runner: a tunnel server from the service's list, chosen by latency, and the runner
//   underneath when that fails ("Server tunnel selection failed, using builtin: ...");
// - request handler: unchanged;
// - WebRTC sender: with --force-relay, every offer is refused by policy.
//
// Thread-safety: the factories are copyable values; the objects they build are documented with
// their base classes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kernel/UIDGenerator.h"
#include "server/Engines.h"
#include "server/Server.h"
#include "tunnel/TunnelRunner.h"

namespace qbm::addons::features {

inline constexpr const char* FORCE_RELAY_REFUSAL =
    "WebRTC connections are disabled by server policy (--force-relay). Please use HTTP download "
    "mode.";

// Every byte except ASCII letters, digits and "_.-~" as %XX (upper case): "a b/c" → "a%20b%2Fc".
std::string percentEncodeAll(std::string_view text);

// Answers the alias (encoded) when one is set; the base generator's identifier otherwise.
class EnhancedUIDGenerator : public kernel::UIDGenerator {
 public:
  EnhancedUIDGenerator(std::unique_ptr<kernel::UIDGenerator> base,
                       std::optional<std::string> alias)
      : base_(std::move(base)), alias_(std::move(alias)) {}
  std::string generate() override;

 private:
  std::unique_ptr<kernel::UIDGenerator> base_;
  std::optional<std::string> alias_;
};

// Where the refined runner gets its tunnel server and token; replaceable for tests.
struct TunnelSource {
  std::function<std::string(std::uint64_t size)> selectDomain;  // "host[:port]"
  std::function<std::string()> fetchToken;
};
// The service's list (getLowLatencyTunnel) and the token endpoint.
TunnelSource serviceTunnelSource();

// Tries a tunnel server from `source` first; on any error logs the fallback warning and uses the
// runner built by the base factory. Everything but the client is the base runner's.
class EnhancedTunnelRunner : public tunnel::TunnelRunner {
 public:
  EnhancedTunnelRunner(std::unique_ptr<tunnel::TunnelRunner> base, TunnelSource source);

  std::string getTunnelType() const override { return base_->getTunnelType(); }
  std::optional<std::string> getProxyInfo() const override { return base_->getProxyInfo(); }
  std::unique_ptr<tunnel::TunnelClient> createClient(std::uint16_t port) override;
  std::pair<std::unique_ptr<tunnel::TunnelThread>, std::shared_ptr<tunnel::TunnelResultQueue>>
  createTunnelThread(std::unique_ptr<tunnel::TunnelClient> client) override;

 private:
  std::unique_ptr<tunnel::TunnelRunner> base_;
  TunnelSource source_;
};

kernel::UIDGeneratorFactory refineUIDGenerator(kernel::UIDGeneratorFactory base,
                                               std::optional<std::string> alias);
tunnel::TunnelRunnerFactory refineTunnelRunner(tunnel::TunnelRunnerFactory base,
                                               TunnelSource source);
server::HandlerFactory refineDownloadHandler(server::HandlerFactory base);
server::PeerEngineFactory refineWebRTCManager(server::PeerEngineFactory base, bool forceRelay);

}  // namespace qbm::addons::features
