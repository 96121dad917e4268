#pragma once
// The "Features" add-on: the account on this device (login, logout, status).
//
// `registerAddon` makes the compiled-in add-on known (it requires "API"); loading publishes
// "addons.Features.createFeatureManager" (a settings::CreateFeatureManager) and the load hook
// subscribes the commands "login", "register", "logout" and "status" and their handler, the
// global flag "--enable-reporting" and the share option "--alias" (refused with --upload).
//
// Thread-safety: main thread only, like the add-ons manager.

#include <string>

#include "kernel/QBMEvent.h"

namespace CLI {
class App;
}

namespace qbm::cli {
struct Arguments;
}

namespace qbm::addons::features {

inline constexpr const char* ADDON_NAME = "Features";
// The setting naming the error-reporting endpoint that --enable-reporting turns on; empty: off.
inline constexpr const char* REPORTING_DSN_SETTING = "QBM_REPORTING_DSN";

void registerAddon();
void load();

// "--mode" default: "web" with desktop support, else "cli".
std::string defaultLoginMode(bool hasGUISupport);
// Adds "--email" and "--mode" for `command` ("login" or "register").
void addLoginOptions(CLI::App& parser, const std::string& command, const std::string& defaultMode);

}  // namespace qbm::addons::features
