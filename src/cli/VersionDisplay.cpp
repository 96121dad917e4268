/*
 * Builds and prints the --version display. showVersion collects the server compatibility check,
 * the enabled add-ons' load states and the uname text, then hands them to versionDisplayLines,
 * which composes the lines without other inputs. It adds an account line above the architecture
 * line when a user email is known, then prints every line.
 */
#include "cli/VersionDisplay.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>

#include "kernel/AddonsManager.h"
#include "kernel/Logging.h"
#include "kernel/Version.h"
#include "settings/Constants.h"
#include "settings/SettingsGetter.h"
#include "util/Console.h"

namespace qbm::cli {

std::vector<std::string> versionDisplayLines(const util::VersionCompatibility& compatibility,
                                             const std::vector<AddonStatus>& addons,
                                             const std::string& architecture,
                                             const std::string& supportURL) {
  std::vector<std::string> lines{std::string("Quillbeam v") + PUBLIC_VERSION, ""};
  // A compatible server that is not newer adds no lines between the version line and the add-on
  // list.
  if (compatibility.serverIsNewer && compatibility.isCompatible) {
    lines.insert(lines.end(),
                 {"\U0001F504 Update available!", std::string("   Your version: ") + PUBLIC_VERSION,
                  "   Latest version: " + compatibility.serverVersion,
                  "   Consider updating for the latest features and improvements.", ""});
  } else if (!compatibility.isCompatible) {
    lines.insert(lines.end(), {"\u26A0\uFE0F VERSION INCOMPATIBLE!",
                               std::string("   Your version: ") + PUBLIC_VERSION,
                               "   Server Minimum required: " + compatibility.minimumVersion,
                               "   Latest version: " + compatibility.serverVersion,
                               "   Please update to continue using the service.", ""});
  }
  lines.emplace_back("Enabled addons:");
  if (addons.empty()) {
    lines.emplace_back("No addons available");
  } else {
    for (const auto& addon : addons) {
      // A missing add-on is the usual state of a build without it, not a fault: say why.
      lines.push_back(fmt::format("  {:<12} {}", addon.name,
                                  addon.loaded ? "[OK] Loaded" : "not available: " + addon.whyNot));
    }
  }
  lines.emplace_back("");
  lines.push_back("Architecture: " + architecture);
  lines.push_back("Support: " + supportURL);
  return lines;
}

std::string architectureText() {
  struct utsname name {};
  // If uname fails, the whole architecture text is "unknown".
  if (::uname(&name) != 0) return "unknown";
  // Linux reports no separate processor name; the machine type stands for it.
  return fmt::format("{} {} {} - {} ({})", name.sysname, name.release, name.machine, name.version,
                     name.machine);
}

std::vector<AddonStatus> enabledAddonStatuses() {
  auto& manager = kernel::AddonsManager::getInstance();
  std::vector<AddonStatus> statuses;
  // The failure list is fetched once, before the loop.
  const auto failures = manager.getFailedAddons();
  for (const auto& name : manager.getEnabledAddons()) {
    AddonStatus status{name, manager.isAddonLoaded(name), {}};
    if (!status.loaded) {
      // The reason is refined step by step: "not part of this build", then "failed to load" if the
      // add-on was built. A recorded failure with the same name replaces that, and a later match
      // overwrites an earlier one.
      status.whyNot = "not part of this build";
      if (kernel::isAddonBuilt(name)) {
        status.whyNot = "failed to load";
        for (const auto& [failed, error] : failures) {
          if (failed == name) status.whyNot = error;
        }
      }
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

void showVersion() {
  // Without the service (offline, or it answers nonsense) the display still shows what it knows;
  // the failure is logged.
  util::VersionCompatibility compatibility;
  // Any std::exception leaves `compatibility` default-constructed, and the display is built from
  // that.
  try {
    compatibility = util::checkVersionCompatibility();
  } catch (const std::exception& error) {
    kernel::getLogger("CLI")->warn("Version check failed: {}", error.what());
  }
  auto lines = versionDisplayLines(compatibility, enabledAddonStatuses(), architectureText(),
                                   settings::SUPPORT_URL());
  // The account logged in on this device, when the account add-on knows one.
  const auto user = settings::SettingsGetter::getInstance().getFeatureManager().user();
  if (!user.email.empty()) {
    // The add-on lines start with blanks, so the only line with this prefix is the architecture
    // line that versionDisplayLines always adds. The account line and a blank line go just above
    // it.
    const auto architecture = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
      return line.starts_with("Architecture: ");
    });
    lines.insert(architecture, {fmt::format("Account: {} <{}>", user.name, user.email), ""});
  }
  for (const auto& line : lines) util::flushPrint(line);
}

}  // namespace qbm::cli
