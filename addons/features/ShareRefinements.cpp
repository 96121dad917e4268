/*
 * Builds decorated factories for the share flow. An alias replaces the generated UID, and a tunnel
 * runner first tries a bore server chosen through the service with a fetched token before falling
 * back to the base runner. The download handler passes through unchanged, and forcing relay swaps
 * in a peer engine that refuses every offer. Each refine function wraps the base factory, so the
 * base objects are still built and delegated to.
 */
#include "addons/features/ShareRefinements.h"

#include <fmt/format.h>

#include "addons/features/TunnelSelection.h"
#include "kernel/Logging.h"
#include "tunnel/BoreClient.h"

namespace qbm::addons::features {
namespace {

kernel::Logger logger() { return kernel::getLogger("Features"); }

// The unreserved character set of RFC 3986, which stays unencoded in a URL path.
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~';
}

// The sender of a --force-relay share: every offer is refused, so the offer route answers 403
// and the browser downloads over HTTP.
class RelayOnlyPeerEngine final : public server::PeerEngine {
 public:
  explicit RelayOnlyPeerEngine(server::WebRTCCallbacks callbacks)
      : server::PeerEngine(std::move(callbacks)) {}
  // Refuses every request with the same message, whatever the offer contains.
  nlohmann::json createOffer(const server::WebRTCOfferRequest& /*request*/) override {
    throw server::WebRTCDisabledError(FORCE_RELAY_REFUSAL);
  }
};

}  // namespace

std::string percentEncodeAll(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each byte is encoded on its own, so the UTF-8 "é" (C3 A9) becomes "%C3%A9".
  for (const unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      // Two upper-case, zero-padded hex digits, so a space (0x20) becomes "%20".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string EnhancedUIDGenerator::generate() {
  // With an alias set, every call returns the same identifier, and the base generator is not
  // consulted.
  if (alias_) return percentEncodeAll(*alias_);
  return base_->generate();
}

TunnelSource serviceTunnelSource() {
  return TunnelSource{
      [](std::uint64_t size) {
        // at() throws when "domain" is missing, which createClient catches and turns into the
        // builtin fallback.
        const nlohmann::json record = getLowLatencyTunnel(size);
        return record.at("domain").get<std::string>();
      },
      [] { return tunnel::fetchTunnelToken(); }};
}

EnhancedTunnelRunner::EnhancedTunnelRunner(std::unique_ptr<tunnel::TunnelRunner> base,
                                           TunnelSource source)
    : tunnel::TunnelRunner(base->fileSize(), base->proxyConfig()),
      base_(std::move(base)),
      source_(std::move(source)) {}

std::unique_ptr<tunnel::TunnelClient> EnhancedTunnelRunner::createClient(std::uint16_t port) {
  try {
    // The file size goes to the domain selector, which chooses a server for a transfer of that
    // size.
    const std::string domain = source_.selectDomain(fileSize());
    tunnel::BoreClientOptions options;
    options.localHost = "127.0.0.1";
    options.localPort = port;
    options.remoteHost = domain;
    options.remotePort = 0;
    // The first token is fetched now, and the same fetcher is handed over below for renewals.
    options.secret = source_.fetchToken();
    options.proxyConfig = proxyConfig();
    auto client = std::make_unique<tunnel::BoreClient>(std::move(options));
    client->setTokenRenewal(source_.fetchToken);
    logger()->info("Using tunnel server {}", domain);
    return client;
  } catch (const std::exception& error) {  // a Ctrl+C (UserInterrupt) passes through
    logger()->warn("Server tunnel selection failed, using builtin: {}", error.what());
  }
  // Reached only after a caught failure; the base runner then builds the client for the same port.
  return base_->createClient(port);
}

std::pair<std::unique_ptr<tunnel::TunnelThread>, std::shared_ptr<tunnel::TunnelResultQueue>>
EnhancedTunnelRunner::createTunnelThread(std::unique_ptr<tunnel::TunnelClient> client) {
  // Threads are not refined; the base runner's thread and result queue are used as they are.
  return base_->createTunnelThread(std::move(client));
}

kernel::UIDGeneratorFactory refineUIDGenerator(kernel::UIDGeneratorFactory base,
                                               std::optional<std::string> alias) {
  return [base = std::move(base), alias = std::move(alias)]() -> std::unique_ptr<kernel::UIDGenerator> {
    // Each call builds a fresh base generator and copies the alias into it.
    return std::make_unique<EnhancedUIDGenerator>(base(), alias);
  };
}

tunnel::TunnelRunnerFactory refineTunnelRunner(tunnel::TunnelRunnerFactory base,
                                               TunnelSource source) {
  return [base = std::move(base), source = std::move(source)](
             std::uint64_t size, const std::optional<net::ProxyConfig>& proxy)
             -> std::unique_ptr<tunnel::TunnelRunner> {
    // The source is copied into every runner, so each share gets its own selector and token
    // functions.
    return std::make_unique<EnhancedTunnelRunner>(base(size, proxy), source);
  };
}

server::HandlerFactory refineDownloadHandler(server::HandlerFactory base) { return base; }

server::PeerEngineFactory refineWebRTCManager(server::PeerEngineFactory base, bool forceRelay) {
  // Without forced relay, the base peer engine factory is returned unchanged.
  if (!forceRelay) return base;
  return [](server::WebRTCCallbacks callbacks) -> std::unique_ptr<server::PeerEngine> {
    return std::make_unique<RelayOnlyPeerEngine>(std::move(callbacks));
  };
}

}  // namespace qbm::addons::features
