#pragma once
// Comparing the program's version with the service's.
//
// Thread-safety: compareVersions is pure; the others ask the feature manager.

#include <functional>
#include <string>
#include <string_view>
#include <tuple>

namespace qbm::util {

// -1, 0 or 1. Parts are compared as numbers ("3.10" > "3.9"), a missing part counts as 0;
// a version with a non-numeric part logs "Invalid version format: ..." and counts as 0.
int compareVersions(std::string_view version1, std::string_view version2);

struct VersionCompatibility {
  bool serverIsNewer = false;
  bool isCompatible = true;
  std::string serverVersion;
  std::string minimumVersion;
};

// (is compatible, server version, minimum version), as the feature manager's checkCompatibility.
using CompatibilityQuery = std::function<std::tuple<bool, std::string, std::string>()>;

// Asks `query`; failures of the query reach the caller.
VersionCompatibility checkVersionCompatibility(const CompatibilityQuery& query);
// Asks the feature manager of the settings object.
VersionCompatibility checkVersionCompatibility();

using MessageAction = std::function<void(std::string_view)>;
using UrlOpener = std::function<void(std::string_view)>;

inline constexpr std::string_view VERSION_INCOMPATIBLE_MESSAGE =
    "\u26a0\ufe0f VERSION INCOMPATIBLE: Please update to continue using the service.";

// False (after calling `action` with the incompatibility message and opening `updateURL`) when
// the program is not compatible with the service; true otherwise.
bool validateCompatibleWithServer(const CompatibilityQuery& query, const std::string& updateURL,
                                  const MessageAction& action, const UrlOpener& openUrl);
// With the settings object's feature manager, its user's updateURL and the system's browser.
bool validateCompatibleWithServer(const MessageAction& action);
bool validateCompatibleWithServer();

}  // namespace qbm::util
