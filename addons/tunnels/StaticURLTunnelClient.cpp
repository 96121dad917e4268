/*
 * Serves a fixed URL from the entry as a tunnel with no process. Its "{port}" is filled in at
 * construction; connect only checks the scheme; listen blocks on a condition variable until stop
 * clears running_. The URL is answered only after a successful connect.
 */
#include "addons/tunnels/StaticURLTunnelClient.h"

#include <chrono>

#include "kernel/Logging.h"

namespace qbm::addons::tunnels {
namespace {

using namespace std::chrono_literals;

std::string urlOf(const TunnelEntry& config) {
  const auto it = config.find("url");
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

bool hasHttpScheme(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace

std::string substitutePlaceholders(std::string text, std::uint16_t port, bool withLocalhost) {
  const auto replaceAll = [&text](const std::string& from, const std::string& to) {
    // The next search starts after the inserted text, so a replacement is never rescanned;
    // "{port}/{port}" with port 8080 gives "8080/8080".
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replaceAll("{port}", std::to_string(port));
  if (withLocalhost) replaceAll("{localhost}", "127.0.0.1");
  return text;
}

// publicUrl_ is built from config_ after the move, which works because config_ is declared before
// it; "{localhost}" is left as written.
StaticURLTunnelClient::StaticURLTunnelClient(TunnelEntry config, std::uint16_t localPort)
    : config_(std::move(config)),
      localPort_(localPort),
      publicUrl_(substitutePlaceholders(urlOf(config_), localPort_, false)) {}

bool StaticURLTunnelClient::connect() {
  // A URL accepted by the usability check only for containing "{port}", e.g. "{port}.example",
  // still fails here for lack of a scheme.
  if (!hasHttpScheme(publicUrl_)) {
    kernel::getLogger("Tunnels")->error("Invalid fixed URL: {}", publicUrl_);
    return false;
  }
  std::lock_guard lock(mutex_);
  running_ = true;
  connected_ = true;
  return true;
}

void StaticURLTunnelClient::listen() {
  std::unique_lock lock(mutex_);
  // Woken by stop(); the once-a-second check is only a safety net.
  while (running_) changed_.wait_for(lock, 1s);
}

void StaticURLTunnelClient::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  changed_.notify_all();
}

// connected_ is never cleared by stop, so the URL is still answered after stopping.
std::optional<std::string> StaticURLTunnelClient::getTunnelURL() const {
  std::lock_guard lock(mutex_);
  if (!connected_) return std::nullopt;
  return publicUrl_;
}

}  // namespace qbm::addons::tunnels
