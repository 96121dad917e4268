/*
 * Reads and writes the desktop's preferences file as JSON. Loading starts from the defaults,
 * overlays each key of a small, well-formed object, and on any failed check falls back entirely to
 * the defaults, with a message for the window. Saving replaces the whole file and reports success
 * as a bool. Neither function lets an exception out.
 */
#include "addons/gui/GuiPreferences.h"

#include <fstream>
#include <sstream>

namespace qbm::addons::gui {
namespace {
// A preferences file is a handful of flags; anything larger is not ours.
constexpr std::uintmax_t MAX_PREFERENCES_BYTES = 64 * 1024;
}  // namespace

nlohmann::json defaultPreferences() { return {{"e2eeEnabled", false}}; }

LoadedPreferences loadGUIPreferences(const std::filesystem::path& path,
                                     const kernel::Logger& logger) {
  LoadedPreferences loaded{defaultPreferences(), std::nullopt};
  std::error_code error;
  // A missing file, or one whose existence cannot be checked (the error code only silences the
  // throw), gives the defaults with no problem set.
  if (!std::filesystem::exists(path, error)) return loaded;
  try {
    // file_size throws std::filesystem::filesystem_error on failure, which the catch below handles
    // like any other std::exception.
    if (std::filesystem::file_size(path) > MAX_PREFERENCES_BYTES)
      throw std::runtime_error("file too large");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    const auto parsed = nlohmann::json::parse(text.str());
    if (!parsed.is_object()) throw std::runtime_error("not a JSON object");
    // Keys are merged over the defaults. Unknown keys are kept, and a file without "e2eeEnabled"
    // keeps the default false.
    for (const auto& [key, value] : parsed.items()) loaded.values[key] = value;
    // Example: {"e2eeEnabled": "yes"} passes the object check but fails here, so the merged values
    // are thrown away.
    if (!loaded.values["e2eeEnabled"].is_boolean())
      throw std::runtime_error("e2eeEnabled is not true or false");
  } catch (const std::exception& failure) {
    logger->debug("Failed to load GUI preferences: {}", failure.what());
    // Resets rather than keeping a partly merged object.
    loaded.values = defaultPreferences();
    loaded.problem = "Preferences file " + path.string() +
                     " could not be read (" + failure.what() +
                     "); defaults are used and the file is kept until you change a preference.";
  }
  return loaded;
}

bool saveGUIPreferences(const std::filesystem::path& path, const nlohmann::json& preferences,
                        const kernel::Logger& logger) {
  try {
    // A failure to create the folder throws and is answered false like a failed write.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << preferences.dump(2);
    // Closing before the check makes a failed final flush count as a failed write.
    out.close();
    if (!out) throw std::runtime_error("write failed: " + path.string());
    return true;
  } catch (const std::exception& failure) {
    logger->warn("Failed to save GUI preferences: {}", failure.what());
    return false;
  }
}

}  // namespace qbm::addons::gui
