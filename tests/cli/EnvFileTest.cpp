/*
 * Covers parseEnvLine and loadEnvFile. A line is trimmed around key and value, blank and '#' lines
 * are skipped, and matching outer quotes are stripped. Malformed lines give an error text and no
 * entry. loadEnvFile sets only variables not already in the environment, counts them, and prints
 * its progress and numbered warnings on stdout. Text that is not UTF-8 stops the load after the
 * earlier variables are already set. An unreadable file is reported and gives a count of 0.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/EnvFile.h"
#include "support/TempDir.h"

namespace qbm::cli {
namespace {

TEST(EnvFileTest, LineRules) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> entry;
    std::string error;
  };
  // Quotes are stripped only when both ends hold the same quote character. "\"\"\"" loses its
  // outer pair and keeps one quote, while a lone "\"" stays as it is. Everything after the first
  // '=' is the value, with no inline comments or escape handling, and "export" stays part of the
  // key.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {"# comment = not a variable", std::nullopt, ""},
      {"  # indented comment", std::nullopt, ""},
      {"KEY=value", std::pair{"KEY", "value"}, ""},
      {"  KEY  =  spaced value  ", std::pair{"KEY", "spaced value"}, ""},
      {"KEY=\"double quoted\"", std::pair{"KEY", "double quoted"}, ""},
      {"KEY='single quoted'", std::pair{"KEY", "single quoted"}, ""},
      {"KEY='unclosed", std::pair{"KEY", "'unclosed"}, ""},
      {"KEY=\"mixed'", std::pair{"KEY", "\"mixed'"}, ""},
      {"KEY=\"\"\"", std::pair{"KEY", "\""}, ""},
      {"KEY=\"", std::pair{"KEY", "\""}, ""},
      {"KEY=a=b", std::pair{"KEY", "a=b"}, ""},
      {"KEY=value # not a comment", std::pair{"KEY", "value # not a comment"}, ""},
      {"KEY=\\n", std::pair{"KEY", "\\n"}, ""},
      {"KEY=", std::pair{"KEY", ""}, ""},
      {"export KEY=v", std::pair{"export KEY", "v"}, ""},
      {"KEY value", std::nullopt, "Invalid format (missing =): KEY value"},
      {" =value", std::nullopt, "Empty key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string error;
    const auto entry = parseEnvLine(c.line, &error);
    // ASSERT stops the case before the entry is read when presence differs.
    ASSERT_EQ(entry.has_value(), c.entry.has_value());
    if (entry) {
      EXPECT_EQ(entry->key, c.entry->first);
      EXPECT_EQ(entry->value, c.entry->second);
    }
    // The error text stays empty for skipped lines and for parsed entries alike.
    EXPECT_EQ(error, c.error);
  }
}

class EnvFileLoadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Unsets every name the tests may set, including the key "export QBM_T_X" with its space, so
    // nothing leaks into later tests.
    for (const char* name :
         {"QBM_T_ONE", "QBM_T_TWO", "QBM_T_THREE", "QBM_T_SET", "export QBM_T_X", "QBM_T_AFTER"}) {
      ::unsetenv(name);
    }
  }
  std::string load(const std::filesystem::path& path, int* count) {
    ::testing::internal::CaptureStdout();
    *count = loadEnvFile(path);
    return ::testing::internal::GetCapturedStdout();
  }
  testing::TempDir dir_;
};

TEST_F(EnvFileLoadTest, SetsUnsetVariablesAndCountsThem) {
  ::setenv("QBM_T_SET", "from environment", 1);
  // QBM_T_ONE on a CRLF line still yields "one". QBM_T_SET is skipped because the environment
  // already has it, which leaves 4 set: ONE, TWO, X and THREE. Warning numbers start at 1 and
  // count the comment and blank lines, so the bad lines are 7 and 8.
  const auto path = dir_.write(".env",
                               "# settings\n"
                               "QBM_T_ONE=\"one\"\r\n"
                               "\n"
                               "QBM_T_TWO='two'\n"
                               "QBM_T_SET=from file\n"
                               "export QBM_T_X=x\n"
                               "broken line\n"
                               "=nokey\n"
                               "QBM_T_THREE = three");
  int count = 0;
  const std::string out = load(path, &count);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(out, "Loading .env file from: " + path.string() +
                     "\n"
                     "Warning: .env line 7: Invalid format (missing =): broken line\n"
                     "Warning: .env line 8: Empty key\n"
                     "Loaded 4 environment variables from .env\n");
  EXPECT_STREQ(std::getenv("QBM_T_ONE"), "one");
  EXPECT_STREQ(std::getenv("QBM_T_TWO"), "two");
  EXPECT_STREQ(std::getenv("QBM_T_THREE"), "three");
  EXPECT_STREQ(std::getenv("QBM_T_SET"), "from environment");
  EXPECT_STREQ(std::getenv("export QBM_T_X"), "x");
}

TEST_F(EnvFileLoadTest, MissingFilePrintsNothing) {
  int count = -1;
  // A missing file prints nothing at all and counts 0.
  EXPECT_EQ(load(dir_.path() / ".env", &count), "");
  EXPECT_EQ(count, 0);
}

TEST_F(EnvFileLoadTest, TextThatIsNotUtf8StopsButKeepsEarlierVariables) {
  const auto path = dir_.write(".env", "QBM_T_ONE=1\nQBM_T_TWO=\xff\xfe\nQBM_T_AFTER=3\n");
  int count = 0;
  const std::string out = load(path, &count);
  EXPECT_NE(out.find("Error: Unexpected error loading .env file: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Loaded "), std::string::npos) << out;
  EXPECT_STREQ(std::getenv("QBM_T_ONE"), "1");
  EXPECT_EQ(std::getenv("QBM_T_TWO"), nullptr);
  EXPECT_EQ(std::getenv("QBM_T_AFTER"), nullptr);
}

TEST_F(EnvFileLoadTest, UnreadableFileIsReportedNotFatal) {
  // A directory named .env exists but cannot be read as a file.
  std::filesystem::create_directory(dir_.path() / ".env");
  int count = -1;
  const std::string out = load(dir_.path() / ".env", &count);
  EXPECT_NE(out.find("Error: Unexpected error loading .env file: "), std::string::npos) << out;
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace qbm::cli
