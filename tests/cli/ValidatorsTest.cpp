/*
 * Exercises the option validators, each of which either returns the accepted value or throws
 * ParseError whose text is the message shown to the user. One loop runs every option through the
 * table, with numeric results turned into text so that numbers and log levels compare the same
 * way. Two further tests cover a log level given as a file path and the whole-number parser.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cli/Validators.h"
#include "kernel/Errors.h"
#include "support/TempDir.h"

namespace qbm::cli {
namespace {

struct Case {
  const char* option;
  // Every check returns text, so numeric and text validators fit the same table.
  std::function<std::string(const std::string&)> check;
  std::string value;
  std::string expected;  // accepted value, or the error message
  bool accepted;
};

std::string asText(std::uint64_t value) { return std::to_string(value); }

TEST(ValidatorsTest, AcceptsOrRefusesWithTheUsersMessage) {
  // Wrapping each validator lets the loop compare numbers as decimal text.
  const auto maxDownloads = [](const std::string& v) { return asText(validateMaxDownloads(v)); };
  const auto timeout = [](const std::string& v) { return asText(validateTimeout(v)); };
  const auto port = [](const std::string& v) { return asText(validatePort(v)); };
  const auto level = [](const std::string& v) { return validateLogLevel(v); };
  // A leading '+' is accepted and dropped, while a fraction or empty text is invalid and a
  // negative value gets its own message. A number too large to parse is reported as invalid, not
  // negative. Ports are accepted only from 1024 to 65535 inclusive. Log levels match regardless of
  // case and come back upper-case.
  const Case cases[] = {
      {"--max-downloads", maxDownloads, "0", "0", true},
      {"--max-downloads", maxDownloads, "12", "12", true},
      {"--max-downloads", maxDownloads, "+3", "3", true},
      {"--max-downloads", maxDownloads, "1.5", "Invalid max downloads value: 1.5", false},
      {"--max-downloads", maxDownloads, "", "Invalid max downloads value: ", false},
      {"--max-downloads", maxDownloads, "-1", "Max downloads -1 cannot be negative", false},
      {"--timeout", timeout, "30", "30", true},
      {"--timeout", timeout, "-5", "Timeout -5 cannot be negative", false},
      {"--timeout", timeout, "soon", "Invalid timeout value: soon", false},
      {"--timeout", timeout, "99999999999999999999", "Invalid timeout value: 99999999999999999999",
       false},
      {"--port", port, "1024", "1024", true},
      {"--port", port, "65535", "65535", true},
      {"--port", port, "80", "Port 80 is out of valid range (1024-65535)", false},
      {"--port", port, "65536", "Port 65536 is out of valid range (1024-65535)", false},
      {"--port", port, "abc", "Invalid port number: abc", false},
      {"--log-level", level, "debug", "DEBUG", true},
      {"--log-level", level, "Warning", "WARNING", true},
      {"--log-level", level, "CRITICAL", "CRITICAL", true},
      {"--log-level", level, "verbose",
       "Invalid log level 'verbose'. Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.value);
    if (c.accepted) {
      EXPECT_EQ(c.check(c.value), c.expected);
    } else {
      // A refusal must throw ParseError, and a value that is accepted instead is reported as a
      // failure.
      try {
        c.check(c.value);
        ADD_FAILURE() << "accepted";
      } catch (const ParseError& error) {
        EXPECT_EQ(std::string(error.what()), c.expected);
      }
    }
  }
}

TEST(ValidatorsTest, LogLevelKeepsThePathOfAnExistingFile) {
  testing::TempDir dir;
  const auto path = dir.write("logging.json", "{}");
  // A path to an existing file is returned unchanged instead of being read as a level name, while
  // a missing path throws.
  EXPECT_EQ(validateLogLevel(path.string()), path.string());
  EXPECT_THROW(validateLogLevel((dir.path() / "missing.json").string()), ParseError);
}

TEST(ValidatorsTest, WholeNumbersAsUsersWriteThem) {
  // Surrounding spaces are trimmed and one sign is allowed. A second sign, trailing letters or
  // empty text give no value.
  EXPECT_EQ(parseWholeNumber(" 42 "), 42);
  EXPECT_EQ(parseWholeNumber("-7"), -7);
  EXPECT_EQ(parseWholeNumber("+-7"), std::nullopt);
  EXPECT_EQ(parseWholeNumber("4x"), std::nullopt);
  EXPECT_EQ(parseWholeNumber(""), std::nullopt);
}

}  // namespace
}  // namespace qbm::cli
