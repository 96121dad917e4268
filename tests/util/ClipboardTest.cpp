/*
 * Tests the clipboard helpers. clipboardCommand picks a command line from a platform name, a
 * tool-presence predicate and a Wayland flag. copy2Clipboard runs that command through an injected
 * ClipboardSystem, whose platform, program lookup, runner and printer are replaced here by fakes.
 * FakeSystem records each run's argv and input text and every printed line, and returns a settable
 * exit status, so no process is ever spawned. The failure tests assert that errors reach the
 * "Utils" logger, while nothing is printed and nothing escapes as an exception.
 */
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "util/Clipboard.h"

namespace qbm::util {
namespace {

using Command = std::optional<std::vector<std::string>>;

// The table pins the priorities. On Wayland, wl-copy beats xclip, and xclip is the fallback when
// wl-copy is absent. On X11, xclip wins over xsel when both are present. Darwin and Windows ignore
// the tool list entirely. An empty Linux tool list yields nullopt.
TEST(ClipboardCommand, ChosenPerPlatformAndAvailableTools) {
  struct Case {
    const char* name;
    std::string platform;
    std::vector<std::string> present;
    bool wayland;
    Command expected;
  };
  const std::vector<std::string> xclip{"xclip", "-selection", "clipboard"};
  const std::vector<std::string> xsel{"xsel", "--clipboard", "--input"};
  const Case cases[] = {
      {"macOS", "Darwin", {}, false, std::vector<std::string>{"pbcopy"}},
      {"Windows", "Windows", {}, false, std::vector<std::string>{"clip"}},
      {"X11 with xclip", "Linux", {"xclip", "xsel", "wl-copy"}, false, xclip},
      {"Wayland", "Linux", {"xclip", "wl-copy"}, true, std::vector<std::string>{"wl-copy"}},
      {"Wayland without wl-copy", "Linux", {"xclip"}, true, xclip},
      {"xsel only", "Linux", {"xsel"}, false, xsel},
      {"nothing", "Linux", {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The predicate captures the current case by reference, which is valid because
    // clipboardCommand calls it only within this iteration.
    const auto has = [&](std::string_view p) {
      return std::find(c.present.begin(), c.present.end(), p) != c.present.end();
    };
    EXPECT_EQ(clipboardCommand(c.platform, has, c.wayland), c.expected);
  }
}

// A system that records what it was asked to run and print.
struct FakeSystem {
  std::vector<std::string> printed;
  // Each entry pairs the argv with a copy of the input text, because the string_view passed to run
  // need not outlive the call.
  std::vector<std::pair<std::vector<std::string>, std::string>> runs;
  // The run lambda reads this field at call time, so a test may change it after make().
  int exitStatus = 0;

  ClipboardSystem make(const std::string& platform, std::vector<std::string> tools) {
    ClipboardSystem s;
    s.platform = platform;
    // tools is captured by value, so the predicate stays valid after make() returns.
    s.hasProgram = [tools](std::string_view p) {
      return std::find(tools.begin(), tools.end(), p) != tools.end();
    };
    // The lambda captures this, so the FakeSystem must outlive the returned ClipboardSystem and
    // must not be moved while it is in use.
    s.run = [this](const std::vector<std::string>& argv, std::string_view input) {
      runs.emplace_back(argv, std::string(input));
      return exitStatus;
    };
    s.print = [this](std::string_view t) { printed.emplace_back(t); };
    return s;
  }
};

TEST(Copy2Clipboard, TheToolGetsTheTextAndTheCopyIsAnnounced) {
  for (const char* tool : {"xclip", "xsel"}) {
    SCOPED_TRACE(tool);
    FakeSystem fake;
    copy2Clipboard("https://link/x", fake.make("Linux", {tool}));
    ASSERT_EQ(fake.runs.size(), 1u);
    EXPECT_EQ(fake.runs[0].first.front(), tool);
    EXPECT_EQ(fake.runs[0].second, "https://link/x");
    EXPECT_EQ(fake.printed, std::vector<std::string>{"The link has been copied to the clipboard."});
  }
}

TEST(Copy2Clipboard, EmptyTextDoesNothing) {
  FakeSystem fake;
  copy2Clipboard("", fake.make("Linux", {"xclip"}));
  EXPECT_TRUE(fake.runs.empty());
  EXPECT_TRUE(fake.printed.empty());
}

TEST(Copy2Clipboard, FailuresAreOnlyLogged) {
  {
    FakeSystem fake;
    testing::LogCapture log("Utils");
    // With no tools on Linux there is no command: nothing runs or prints, and only the "no
    // clipboard tool found" line is logged.
    copy2Clipboard("t", fake.make("Linux", {}));
    EXPECT_TRUE(fake.printed.empty());
    EXPECT_NE(log.text().find("[error] Clipboard error: no clipboard tool found"),
              std::string::npos)
        << log.text();
  }
  {
    FakeSystem fake;
    fake.exitStatus = 1;
    testing::LogCapture log("Utils");
    copy2Clipboard("t", fake.make("Linux", {"xclip"}));
    EXPECT_TRUE(fake.printed.empty());
    EXPECT_NE(log.text().find("Clipboard error: xclip exited with status 1"), std::string::npos);
  }
  {
    FakeSystem fake;
    auto system = fake.make("Linux", {"xclip"});
    // A runner that throws checks that copy2Clipboard catches the exception and logs its message
    // instead of propagating it.
    system.run = [](const std::vector<std::string>&, std::string_view) -> int {
      throw std::runtime_error("spawn failed");
    };
    testing::LogCapture log("Utils");
    EXPECT_NO_THROW(copy2Clipboard("t", system));
    EXPECT_NE(log.text().find("Clipboard error: spawn failed"), std::string::npos);
  }
}

}  // namespace
}  // namespace qbm::util

namespace qbm::util {
namespace {

TEST(Copy2Clipboard, MacOSFindsTheSystemToolInUsrBin) {
  // PATH is "/opt/only" here. Afterwards it reads "/usr/bin:/opt/only", so copy2Clipboard prepends
  // /usr/bin to the process environment. pbcopy still runs even though the fake reports no tools.
  // ScopedEnv restores PATH afterwards.
  testing::ScopedEnv path("PATH", "/opt/only");
  FakeSystem fake;
  copy2Clipboard("t", fake.make("Darwin", {}));
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/opt/only");
  EXPECT_EQ(fake.runs.at(0).first, std::vector<std::string>{"pbcopy"});
}

}  // namespace
}  // namespace qbm::util
