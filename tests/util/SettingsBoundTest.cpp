// The forms of the utilities that ask the settings object, before one exists: they fall back to
// the stand-alone feature manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/JsonResult.h"
#include "util/Versions.h"

namespace qbm::util {
namespace {

TEST(ValidateCompatibleWithServer, StandAloneFeatureManagerIsCompatible) {
  std::vector<std::string> shown;
  EXPECT_TRUE(validateCompatibleWithServer([&](std::string_view t) { shown.emplace_back(t); }));
  EXPECT_TRUE(shown.empty());
}

TEST(GetJSONWriter, StandAloneUserHasNoNameOrEmail) {
  EXPECT_FALSE(getJSONWriter({"", "f", false}, 1, "l", "default"));
}

}  // namespace
}  // namespace qbm::util
