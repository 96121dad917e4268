#pragma once
// The "API" add-on: the client of the service's web API.
//
// `registerAddon` makes the compiled-in add-on known to the add-ons manager; start-up calls it
// before the settings object (which loads the enabled add-ons) is created. Loading fixes SERVER
// and the endorsement key (ServiceSettings.h) and publishes "addons.API.createAPIHandler" (a
// settings::CreateAPIHandler), which SettingsGetter::getAPIHandler calls.
//
// Thread-safety: registration and loading on the main thread; createAPIHandler from any thread.

#include <memory>
#include <string>

#include "settings/APIHandler.h"

namespace qbm::addons::api {

inline constexpr const char* ADDON_NAME = "API";

void registerAddon();

// "default" (or "") → DefaultAPIHandler(options.baseUrl); "device" → DeviceAPIHandler from the
// options' credentials (`crypto` holding a std::shared_ptr<const e2ee::CryptoInterface> or
// std::shared_ptr<e2ee::CryptoInterface>). Throws settings::APIError for any other type and for
// missing device credentials.
std::unique_ptr<settings::APIHandler> createAPIHandler(const std::string& handlerType,
                                                       const settings::APIHandlerOptions& options);

}  // namespace qbm::addons::api
