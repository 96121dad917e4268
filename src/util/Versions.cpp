/*
 * Compares dotted version strings part by part as numbers, and uses that to judge the service's
 * version against this program's PUBLIC_VERSION. The compatibility verdict itself comes from the
 * query passed in. validateCompatibleWithServer reacts to an incompatible answer by showing a
 * message and opening the update URL.
 */
#include "util/Versions.h"

#include <vector>

#include "kernel/Integer.h"
#include "kernel/Logging.h"
#include "kernel/Version.h"

namespace qbm::util {
namespace {

// The dotted parts as numbers; {0} (after a warning) when any part is not a whole number.
std::vector<long long> versionParts(std::string_view version) {
  std::vector<long long> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
    const std::string_view part =
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const auto value = kernel::parseInteger<long long>(part);
    if (!value) {
      kernel::getLogger("Utils")->warn("Invalid version format: {}", version);
      // One bad part voids the whole version: "3.x" gives {0}, which compares equal to "0" or
      // "0.0".
      return {0};
    }
    parts.push_back(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

int compareVersions(std::string_view version1, std::string_view version2) {
  const auto a = versionParts(version1);
  const auto b = versionParts(version2);
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as 0, so "1.2" equals "1.2.0", and "3.10" beats "3.9" because 10 > 9.
    const long long x = i < a.size() ? a[i] : 0;
    const long long y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

VersionCompatibility checkVersionCompatibility(const CompatibilityQuery& query) {
  auto [compatible, serverVersion, minimumVersion] = query();
  VersionCompatibility result;
  result.isCompatible = compatible;
  // This comparison runs before the moves below, which leave serverVersion moved from.
  result.serverIsNewer = compareVersions(serverVersion, PUBLIC_VERSION) == 1;
  result.serverVersion = std::move(serverVersion);
  result.minimumVersion = std::move(minimumVersion);
  return result;
}

bool validateCompatibleWithServer(const CompatibilityQuery& query, const std::string& updateURL,
                                  const MessageAction& action, const UrlOpener& openUrl) {
  if (checkVersionCompatibility(query).isCompatible) return true;
  action(VERSION_INCOMPATIBLE_MESSAGE);
  openUrl(updateURL);
  return false;
}

}  // namespace qbm::util
