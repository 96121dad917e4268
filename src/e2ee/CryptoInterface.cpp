/*
 * Builds the first backend that succeeds from a fixed registry, trying a named one first. A
 * backend whose factory throws is logged and skipped.
 */
#include "e2ee/CryptoInterface.h"

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "e2ee/CryptographyBackend.h"
#include "kernel/Logging.h"

namespace qbm::e2ee {
namespace {

using BackendFactory = std::function<std::unique_ptr<CryptoBackend>()>;

std::unique_ptr<CryptoBackend> makeOpenSslBackend() {
  return std::make_unique<CryptographyBackend>();
}

// A backend on mbed TLS may be offered by other builds; this build has none.
std::unique_ptr<CryptoBackend> makeMbedTlsBackend() {
  throw CryptoError("not included in this build");
}

// Built once, on first use. The order here is the fallback order.
const std::vector<std::pair<std::string, BackendFactory>>& registry() {
  static const std::vector<std::pair<std::string, BackendFactory>> backends = {
      {"CryptographyBackend", makeOpenSslBackend},
      {"MbedTLSBackend", makeMbedTlsBackend},
  };
  return backends;
}

}  // namespace

CryptoInterface::CryptoInterface(std::optional<std::string> preferred) {
  std::vector<const std::pair<std::string, BackendFactory>*> order;
  for (const auto& entry : registry()) {
    // A preferred name that matches no entry leaves the registry order unchanged. For example,
    // "MbedTLSBackend" goes first, throws, is logged, and then CryptographyBackend is built.
    if (preferred && entry.first == *preferred)
      order.insert(order.begin(), &entry);
    else
      order.push_back(&entry);
  }
  for (const auto* entry : order) {
    try {
      backend_ = entry->second();
      if (backend_) return;
    } catch (const std::exception& e) {
      kernel::getLogger("E2EE")->debug("Crypto backend {} unavailable: {}", entry->first, e.what());
    }
  }
  throw CryptoError("No crypto backend available");
}

}  // namespace qbm::e2ee
