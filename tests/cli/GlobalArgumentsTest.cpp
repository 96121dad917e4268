/*
 * Tests the command-line setup that runs before any command: masking proxy credentials, applying a
 * proxy to the process environment, and choosing the logging level from an option, an environment
 * variable or a JSON file. The environment tests share a fixture that clears the proxy and level
 * variables and resets logging before and after each test. processGlobalArguments and
 * configureLogging write process-wide state, so without this reset one test's settings would reach
 * the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/GlobalArguments.h"
#include "kernel/Logging.h"
#include "support/TempDir.h"

namespace qbm::cli {
namespace {

TEST(GlobalArgumentsTest, ProxyCredentialsAreMasked) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:9050", "127.0.0.1:9050"},
      {"user:secret@h:1080", "***@h:1080"},
      {"socks5://user:secret@h:1080", "socks5://***@h:1080"},
      {"http://a@b:secret@h:8080", "http://***@h:8080"},
      {"nocolon@h:1", "***@h:1"},
  };
  for (const auto& [given, masked] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(maskProxyCredentials(given), masked);
  }
}

class GlobalArgumentsEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "QBM_LOGGING_LEVEL"}) ::unsetenv(name);
    kernel::resetLoggingForTesting();
  }
  // Running the same clearing on teardown keeps the variables set here from reaching later tests.
  void TearDown() override { SetUp(); }
};

TEST_F(GlobalArgumentsEnvTest, InvalidProxyEndsTheRunWithoutShowingThePassword) {
  Arguments args;
  args.proxy = "ftp://user:secret@h:21";
  ::testing::internal::CaptureStdout();
  const auto result = processGlobalArguments(args);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.exitCode, 1);
  // The refusal prints the proxy in masked form, so the password never reaches standard output,
  // and nothing is exported to the environment.
  EXPECT_EQ(out, "Error: Invalid proxy format: ftp://***@h:21\n");
  EXPECT_EQ(std::getenv("HTTP_PROXY"), nullptr);
}

TEST_F(GlobalArgumentsEnvTest, ValidProxyIsAppliedAndHandedOn) {
  Arguments args;
  args.proxy = "127.0.0.1:9050";
  const auto result = processGlobalArguments(args);
  EXPECT_FALSE(result.exitCode);
  ASSERT_TRUE(result.proxyConfig);
  // A bare host:port gets the socks5h scheme, is exported to HTTPS_PROXY and is also returned in
  // proxyConfig.
  EXPECT_EQ(result.proxyConfig->url, "socks5h://127.0.0.1:9050");
  EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "socks5h://127.0.0.1:9050");
}

TEST_F(GlobalArgumentsEnvTest, LoggingFromLevelEnvironmentOrFile) {
  testing::TempDir dir;
  const auto good = dir.write("good.json", R"({"level": "error", "loggers": {"Probe": "DEBUG"}})");
  const auto noLevel = dir.write("nolevel.json", R"({"loggers": {}})");
  const auto notJson = dir.write("bad.json", "level: debug");
  struct Case {
    std::optional<std::string> option;
    std::optional<std::string> environment;
    std::optional<std::string> answer;
    spdlog::level::level_enum level;  // of a fresh logger afterwards
    std::string printed;
  };
  const std::string fallback = "Falling back to default logging level configuration\n";
  // The option wins over the environment, so ERROR beats DEBUG. An option naming a JSON file is
  // returned as given and its level is applied. A file without 'level' prints the failure and the
  // fallback line, then leaves the default warn.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, spdlog::level::warn, ""},
      {"DEBUG", std::nullopt, "DEBUG", spdlog::level::debug, ""},
      {std::nullopt, "info", "info", spdlog::level::info, ""},
      {"ERROR", "DEBUG", "ERROR", spdlog::level::err, ""},
      {"CRITICAL", std::nullopt, "CRITICAL", spdlog::level::warn, ""},
      {"WARN", std::nullopt, "WARN", spdlog::level::warn, ""},
      {good.string(), std::nullopt, good.string(), spdlog::level::err, ""},
      {noLevel.string(), std::nullopt, noLevel.string(), spdlog::level::warn,
       "Failed to load logging config from " + noLevel.string() + ": missing member 'level'\n" +
           fallback},
      {notJson.string(), std::nullopt, notJson.string(), spdlog::level::warn, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option.value_or("-") + " / " + c.environment.value_or("-"));
    kernel::resetLoggingForTesting();
    if (c.environment)
      ::setenv("QBM_LOGGING_LEVEL", c.environment->c_str(), 1);
    else
      ::unsetenv("QBM_LOGGING_LEVEL");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(configureLogging(c.option), c.answer);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The parser's wording for text that is not JSON is not fixed here, so only the prefix and the
    // fallback line are checked.
    if (c.option == notJson.string()) {
      EXPECT_EQ(out.rfind("Failed to load logging config from " + notJson.string() + ": ", 0), 0u)
          << out;
      EXPECT_NE(out.find(fallback), std::string::npos);
    } else {
      EXPECT_EQ(out, c.printed);
    }
    // A logger created after configuration must pick up the chosen level.
    EXPECT_EQ(kernel::getLogger("Fresh")->level(), c.level);
  }
  kernel::resetLoggingForTesting();
  // A per-logger level from the file applies to that logger even when it differs from the file's
  // overall level.
  configureLogging(good.string());
  EXPECT_EQ(kernel::getLogger("Probe")->level(), spdlog::level::debug);
}

}  // namespace
}  // namespace qbm::cli
