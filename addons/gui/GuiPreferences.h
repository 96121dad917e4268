#pragma once
// The desktop's preferences, "gui_preferences.json": a JSON object merged over the defaults.
// A missing, unreadable or corrupt file yields the defaults and is left as it is; only an
// explicit save (a toggle in the menu) writes the file.
//
// Thread-safety: pure functions over the given path.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kernel/Logging.h"

namespace qbm::addons::gui {

inline constexpr const char* PREFERENCES_FILE_NAME = "gui_preferences.json";

nlohmann::json defaultPreferences();

struct LoadedPreferences {
  nlohmann::json values;
  std::optional<std::string> problem;  // why the defaults were used, for the window
};

LoadedPreferences loadGUIPreferences(const std::filesystem::path& path,
                                     const kernel::Logger& logger);
// Replaces the file, indented by 2; a failure is logged and answered false.
bool saveGUIPreferences(const std::filesystem::path& path, const nlohmann::json& preferences,
                        const kernel::Logger& logger);

}  // namespace qbm::addons::gui
