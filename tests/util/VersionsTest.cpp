/*
 * Tests the version helpers: compareVersions orders dotted numbers part by part,
 * checkVersionCompatibility turns the (compatible, server version, minimum version) tuple from its
 * query into a result and flags a server above the public version, and
 * validateCompatibleWithServer reports an incompatible server through injected callbacks for
 * showing text and opening a page.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kernel/Version.h"
#include "support/LogCapture.h"
#include "util/Versions.h"

namespace qbm::util {
namespace {

TEST(CompareVersions, NumericPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Missing parts count as zero, so "3.6" equals "3.6.0", and parts compare as numbers rather than
  // text, so "3.10" is above "3.9".
  const Case cases[] = {
      {"3.7.5", "3.7.5", 0}, {"3.7", "3.7.1", -1}, {"3.7.1", "3.7", 1}, {"3.6", "3.6.0", 0},
      {"3.10", "3.9", 1},    {"3.9", "3.10", -1},  {"4", "3.99.99", 1}, {"0.0.1", "0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.expected);
  }
}

TEST(CompareVersions, InvalidVersionCountsAsZeroWithWarning) {
  testing::LogCapture log("Utils");
  EXPECT_EQ(compareVersions("x.1", "0"), 0);
  EXPECT_NE(log.text().find("[warning] Invalid version format: x.1"), std::string::npos)
      << log.text();
  // An invalid side counts as zero: "1..2" becomes 0 against 0.1, giving -1, and "" against "1" is
  // 0 against 1, also -1.
  EXPECT_EQ(compareVersions("1..2", "0.1"), -1);
  EXPECT_EQ(compareVersions("", "1"), -1);
}

TEST(CheckVersionCompatibility, ServerNewerOnlyWhenAbovePublicVersion) {
  struct Case {
    const char* server;
    bool newer;
  };
  // The expected flags put the cut between 3.7.5 and 3.7.6; "3.7" is not newer because its missing
  // third part counts as zero.
  const Case cases[] = {{"3.7.5", false}, {"3.7.6", true}, {"3.8", true}, {"3.7", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    // The query's tuple is (compatible, server version, minimum version); its false first element
    // is why isCompatible stays false in every case.
    const auto result = checkVersionCompatibility([&] {
      return std::tuple<bool, std::string, std::string>{false, c.server, "3.0.0"};
    });
    EXPECT_EQ(result.serverIsNewer, c.newer);
    EXPECT_FALSE(result.isCompatible);
    EXPECT_EQ(result.serverVersion, c.server);
    EXPECT_EQ(result.minimumVersion, "3.0.0");
  }
}

TEST(ValidateCompatibleWithServer, IncompatibleShowsMessageAndOpensUpdatePage) {
  std::vector<std::string> shown;
  std::vector<std::string> opened;
  const auto action = [&](std::string_view text) { shown.emplace_back(text); };
  const auto opener = [&](std::string_view url) { opened.emplace_back(url); };

  EXPECT_TRUE(validateCompatibleWithServer(
      [] {
        return std::tuple<bool, std::string, std::string>{true, "9.9", "1.0"};
      },
      "https://update.example/free", action, opener));
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(opened.empty());

  // Only an incompatible answer returns false, shows exactly one message and opens the given
  // update page once through the opener.
  EXPECT_FALSE(validateCompatibleWithServer(
      [] {
        return std::tuple<bool, std::string, std::string>{false, "9.9", "9.0"};
      },
      "https://update.example/free", action, opener));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0],
            "\xE2\x9A\xA0\xEF\xB8\x8F VERSION INCOMPATIBLE: Please update to continue using the "
            "service.");
  EXPECT_EQ(opened, std::vector<std::string>{"https://update.example/free"});
}

// An exception thrown by the query is not caught inside checkVersionCompatibility but reaches the
// caller unchanged.
TEST(ValidateCompatibleWithServer, QueryFailureReachesCaller) {
  EXPECT_THROW(checkVersionCompatibility([]() -> std::tuple<bool, std::string, std::string> {
                 throw std::runtime_error("service down");
               }),
               std::runtime_error);
}

}  // namespace
}  // namespace qbm::util
