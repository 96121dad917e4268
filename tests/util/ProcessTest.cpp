/*
 * Tests process helpers. runProgram spawns an argv directly, feeds it optional input text and
 * returns the exit status, throwing QbmError for an empty or unknown program. findProgram searches
 * an explicit PATH string. browserCommand builds a per-platform argv, and openInBrowser returns
 * false for a file URL and an option-like string.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kernel/Errors.h"
#include "util/Browser.h"
#include "util/Process.h"

namespace qbm::util {
namespace {

TEST(RunProgram, FeedsStandardInputWithoutAShell) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qbm-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "copied.txt";
  // The text reaches the program byte for byte; shell characters stay literal.
  const std::string text = "a $(touch pwned) `x` ; | & \"q\" 'q'\n\xC3\xA9";
  // dd copies its standard input to the file, and status=none suppresses its transfer statistics.
  EXPECT_EQ(runProgram({"dd", "of=" + out.string(), "status=none"}, text), 0);
  std::ifstream in(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, text);
  // The check looks in the current directory, where a shell expanding $(touch pwned) would have
  // created the file.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  std::filesystem::remove_all(dir);
}

TEST(RunProgram, ExitStatusAndMissingProgram) {
  EXPECT_EQ(runProgram({"false"}), 1);
  // One MiB is written to a child that never reads it. The call must still return 0, so a broken
  // pipe on the writing side is tolerated.
  EXPECT_EQ(runProgram({"true"}, std::string(1 << 20, 'x')), 0);  // child does not read: no SIGPIPE
  EXPECT_THROW(runProgram({"qbm-no-such-program-xyz"}), QbmError);
  EXPECT_THROW(runProgram({}), QbmError);
}

TEST(FindProgram, SearchesTheGivenPath) {
  EXPECT_TRUE(findProgram("sh", std::string("/usr/bin:/bin")).has_value());
  EXPECT_FALSE(findProgram("sh", std::string("/nonexistent")).has_value());
  // An empty name with no path is reported as not found.
  EXPECT_FALSE(findProgram("", std::nullopt).has_value());
}

TEST(BrowserCommand, PerPlatformWithoutInterpreter) {
  const std::string url = "https://example.test/a?b=1&c=2";
  // The URL, including '&', stays a single argument because no shell parses it.
  EXPECT_EQ(browserCommand("Linux", url), (std::vector<std::string>{"xdg-open", url}));
  EXPECT_EQ(browserCommand("Darwin", url), (std::vector<std::string>{"open", url}));
  EXPECT_EQ(browserCommand("Windows", url),
            (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", url}));
}

TEST(OpenInBrowser, RefusesNonWebAddresses) {
  EXPECT_FALSE(openInBrowser("file:///etc/passwd"));
  EXPECT_FALSE(openInBrowser("--help"));
}

}  // namespace
}  // namespace qbm::util
