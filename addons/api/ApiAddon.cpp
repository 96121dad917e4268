/*
 * Wires the API add-on into the kernel. registerAddon hands the add-ons manager a module whose
 * initializer applies the service settings and then publishes createAPIHandler under a registry
 * name. createAPIHandler picks a handler class by type name, and the device handler's crypto
 * object arrives type-erased in a std::any that cryptoFrom unwraps.
 */
#include "addons/api/ApiAddon.h"

#include <fmt/format.h>

#include <any>

#include "addons/api/DefaultAPIHandler.h"
#include "addons/api/DeviceAPIHandler.h"
#include "addons/api/ServiceSettings.h"
#include "kernel/AddonsManager.h"
#include "kernel/ClassRegistry.h"
#include "settings/APIError.h"
#include "settings/SettingsGetter.h"

namespace qbm::addons::api {
namespace {

// Accepts either constness of the shared pointer. Any other content, or an empty any, yields null,
// which DeviceAPIHandler's constructor rejects with APIError.
std::shared_ptr<const e2ee::CryptoInterface> cryptoFrom(const std::any& crypto) {
  using Const = std::shared_ptr<const e2ee::CryptoInterface>;
  using Mutable = std::shared_ptr<e2ee::CryptoInterface>;
  if (const auto* held = std::any_cast<Const>(&crypto)) return *held;
  if (const auto* held = std::any_cast<Mutable>(&crypto)) return *held;
  return nullptr;
}

void initialize() {
  // Runs first, so SERVER is fixed before any handler can be constructed from the published
  // function.
  applyServiceSettings();
  const settings::CreateAPIHandler create = createAPIHandler;
  kernel::registerObject("addons.API.createAPIHandler", create);
}

}  // namespace

std::unique_ptr<settings::APIHandler> createAPIHandler(const std::string& handlerType,
                                                       const settings::APIHandlerOptions& options) {
  if (handlerType.empty() || handlerType == "default") {
    return std::make_unique<DefaultAPIHandler>(options.baseUrl);
  }
  if (handlerType == "device") {
    return std::make_unique<DeviceAPIHandler>(options.baseUrl, options.sessionToken,
                                              options.deviceId, options.privateKey,
                                              cryptoFrom(options.crypto), options.serverTime);
  }
  throw settings::APIError(fmt::format("Unknown API handler type: {}", handlerType));
}

void registerAddon() {
  kernel::registerAddonModule(kernel::AddonModule{ADDON_NAME, initialize, {}, {}});
}

}  // namespace qbm::addons::api
