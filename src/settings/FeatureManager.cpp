/*
 * Supplies the stand-alone account record and feature manager answers. DummyUser derives its
 * update address from DEFAULT_SERVER: with the default "." it is "./free". The manager reports its
 * own version as both current and minimum and offers every retention choice.
 */
#include "settings/FeatureManager.h"

#include "kernel/Version.h"
#include "settings/Constants.h"

namespace qbm::settings {

User DummyUser() { return User{{}, {}, {}, DEFAULT_SERVER() + "/free"}; }

Compatibility DummyFeatureManager::checkCompatibility() {
  return Compatibility{true, PUBLIC_VERSION, PUBLIC_VERSION};
}

RetentionTable DummyFeatureManager::getUploadRetentionTimes() const {
  RetentionTable table;
  // Copies RETENTION_TIMES in their declared order, which callers rely on for the --upload choices
  // and the drop-down.
  for (const auto& entry : RETENTION_TIMES) {
    table.emplace_back(std::string(entry.label), entry.duration);
  }
  return table;
}

}  // namespace qbm::settings
