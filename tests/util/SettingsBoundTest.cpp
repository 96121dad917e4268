// The forms of the utilities that ask the settings object, before one exists: they fall back to
// the stand-alone feature manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

  const auto path = std::filesystem::temp_directory_path() /
                    ("qbm-json-standalone-" + std::to_string(::getpid()) + ".json");
  auto writer = getJSONWriter({path.string(), "f", false}, 1, "l", "default");
  ASSERT_TRUE(writer);
  ::testing::internal::CaptureStdout();
  writer();
  ::testing::internal::GetCapturedStdout();
  std::ifstream in(path);
  const auto record = nlohmann::json::parse(in);
  std::filesystem::remove(path);
  EXPECT_EQ(record["user"], (nlohmann::json{{"user", nullptr}, {"email", nullptr}}));
}

}  // namespace
}  // namespace qbm::util
