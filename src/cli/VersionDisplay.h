#pragma once
// The version display of `qbm --version`.
//
// Thread-safety: main thread (asks the feature manager and the add-ons manager).

#include <string>
#include <utility>
#include <vector>

#include "util/Versions.h"

namespace qbm::cli {

// An enabled add-on, whether it is loaded, and when not, why (one short phrase).
struct AddonStatus {
  std::string name;
  bool loaded = false;
  std::string whyNot;
};

// The display's lines from its inputs: version line, server check, enabled add-ons,
// architecture and support lines.
std::vector<std::string> versionDisplayLines(const util::VersionCompatibility& compatibility,
                                             const std::vector<AddonStatus>& addons,
                                             const std::string& architecture,
                                             const std::string& supportURL);

// "{system} {release} {machine} - {version} ({processor})" of this machine.
std::string architectureText();

// The enabled add-ons in list order with their load state.
std::vector<AddonStatus> enabledAddonStatuses();

// Prints the display for this process (the server check asks the feature manager; when it
// fails, the failure is logged and the display goes without the update lines).
void showVersion();

}  // namespace qbm::cli
