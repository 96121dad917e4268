// The forms of the utilities that ask the settings object. They live in their own file so that
// code using only the pure forms does not pull in the settings object.
#include "settings/SettingsGetter.h"
#include "util/Browser.h"
#include "util/Console.h"
#include "util/JsonResult.h"
#include "util/Versions.h"

namespace qbm::util {
namespace {

// The settings object's feature manager, or the stand-alone one before the settings object
// exists (tools and tests that never create it).
settings::FeatureManager& featureManager() {
  if (auto* settingsObject = settings::SettingsGetter::existingInstance()) {
    return settingsObject->getFeatureManager();
  }
  return settings::DummyFeatureManager::getInstance();
}

CompatibilityQuery featureManagerQuery() {
  return [] {
    const auto answer = featureManager().checkCompatibility();
    return std::tuple<bool, std::string, std::string>{answer.compatible, answer.currentVersion,
                                                      answer.minimumVersion};
  };
}

}  // namespace

VersionCompatibility checkVersionCompatibility() {
  return checkVersionCompatibility(featureManagerQuery());
}

bool validateCompatibleWithServer(const MessageAction& action) {
  return validateCompatibleWithServer(featureManagerQuery(), featureManager().user().updateURL,
                                      action, [](std::string_view url) { openInBrowser(url); });
}

bool validateCompatibleWithServer() {
  return validateCompatibleWithServer([](std::string_view text) { flushPrint(text); });
}

JsonWriter getJSONWriter(const JsonResultArgs& args, std::uint64_t fileSize,
                         const std::string& link, const std::string& tunnelType, bool e2ee) {
  if (args.json.empty()) return {};
  const auto user = featureManager().user();
  JsonResultUser record;
  if (!user.name.empty()) record.name = user.name;
  if (!user.email.empty()) record.email = user.email;
  return getJSONWriter(args, fileSize, link, tunnelType, e2ee, record);
}

}  // namespace qbm::util
