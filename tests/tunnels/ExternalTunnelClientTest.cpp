/*
 * Tests ExternalTunnelClient, which starts a tunnel program from a configuration entry, reads its
 * merged standard output and error until a URL appears, keeps draining that output while listen
 * runs, and ends the program on shutdown. The programs are shell scripts written into a private
 * bin directory, and the fixture's lookup finds them there instead of on the search path.
 * LogCapture records the Tunnels logger so messages can be checked, and LineSplitter, which cuts
 * the output into lines, is tested on its own.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "addons/tunnels/ExternalTunnelClient.h"
#include "kernel/Errors.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using qbm::addons::tunnels::ExternalTunnelClient;
using qbm::addons::tunnels::LineSplitter;
using qbm::addons::tunnels::ProgramLookup;
using qbm::testing::LogCapture;
using qbm::testing::ScopedEnvironment;

// Signal 0 only checks that the process exists; an unreaped child would still count, so a false
// result also shows it was reaped.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Stand-in tunnel programs: shell scripts in a private directory that the lookup finds.
struct ClientFixture : ::testing::Test {
  ScopedEnvironment env;
  LogCapture log{"Tunnels"};
  fs::path bin = env.root() / "bin";

  ProgramLookup lookup() const {
    return [dir = bin](std::string_view name) -> std::optional<fs::path> {
      const fs::path path = dir / name;
      if (!fs::exists(path)) return std::nullopt;
      return path;
    };
  }
  void script(const std::string& name, const std::string& body) {
    ScopedEnvironment::writeFile(bin / name, "#!/bin/sh\n" + body);
    // Owner read, write and execute, so the script can be run directly.
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // The wait for the URL: generous, since starting a program can be slow on a busy machine and a
  // program that ends or prints its URL answers at once anyway.
  json entry(const std::string& binary, double timeout = 60) const {
    // {port} and {localhost} are placeholders the client fills in; timeout is the wait for the URL
    // in seconds.
    return json{{"binary", binary},
                {"args", {"--port", "{port}", "--host", "{localhost}"}},
                {"timeout", timeout},
                {"enabled", true}};
  }
};

TEST_F(ClientFixture, CommandReplacesPlaceholdersWithoutAShell) {
  script("tool", "exit 0\n");
  ExternalTunnelClient client(entry("tool"), 8123, lookup());
  // Each argument stays a separate element, so no shell splits or expands anything; the binary
  // name becomes the looked-up path.
  EXPECT_EQ(client.buildCommand(), (std::vector<std::string>{(bin / "tool").string(), "--port",
                                                             "8123", "--host", "127.0.0.1"}));
  ExternalTunnelClient missing(entry("absent"), 8123, lookup());
  EXPECT_THROW(
      {
        try {
          missing.connect();
        } catch (const qbm::QbmError& e) {
          EXPECT_STREQ(e.what(),
                       "Failed to start external tunnel: binary 'absent' not found in PATH");
          // Rethrowing lets EXPECT_THROW confirm the type after the message has been checked.
          throw;
        }
      },
      qbm::QbmError);
}

TEST_F(ClientFixture, UrlFromTheMergedOutputAfterADelayThenDrainedWhileRunning) {
  // The URL arrives on standard error after some noise; afterwards the program writes far more
  // than a pipe holds, which it can only do when its output keeps being read.
  script("tool",
         "echo starting; sleep 0.3\n"
         "echo \"args $*\" >&2\n"
         "echo 'ready: https://abc.example.net/ and more words' >&2\n"
         "i=0; while [ $i -lt 4000 ]; do echo \"log line $i with some padding to fill the pipe\"; "
         "i=$((i+1)); done\n"
         "echo done > \"$0.finished\"\n"
         "sleep 60\n");
  ExternalTunnelClient client(entry("tool"), 8123, lookup());
  ASSERT_TRUE(client.connect());
  // The printed URL's trailing slash is removed.
  EXPECT_EQ(client.getTunnelURL(), "https://abc.example.net");
  EXPECT_TRUE(log.contains("DEBUG Extracted tunnel URL: https://abc.example.net"));
  const pid_t pid = *client.processId();

  std::thread listener([&client] { client.listen(); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The marker comes after the 4000 lines, so it appears only if the client keeps reading the
  // output during listen; the wait is bounded at 60 s.
  while (!fs::exists(bin / "tool.finished") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(fs::exists(bin / "tool.finished")) << "the program blocked on its output";
  // shutdown also makes listen return on the other thread, so join does not hang.
  client.shutdown();
  listener.join();
  EXPECT_FALSE(processExists(pid));
  EXPECT_EQ(client.processId(), std::nullopt);
}

TEST_F(ClientFixture, FailuresBeforeTheUrl) {
  const struct {
    const char* name;
    const char* body;
    double timeout;
    std::optional<std::string> error;  // nothing: connect answers false
    const char* logPrefix;
  } cases[] = {
      {"exits early with a code", "echo 'no tunnel today'\nexit 3\n", 60,
       "Failed to start external tunnel: Tunnel process exited with code: 3", nullptr},
      {"killed by a signal", "kill -9 $$\n", 60,
       "Failed to start external tunnel: Tunnel process exited with code: -9", nullptr},
      {"prints nothing", "sleep 60\n", 0.5, std::nullopt,
       "ERROR Timeout waiting for tunnel URL. Output: []"},
      {"prints no URL", "echo 'waiting for quota'\nsleep 60\n", 0.5, std::nullopt,
       "ERROR Timeout waiting for tunnel URL. Output: [\"waiting for quota\"]"},
  };
  // A process killed by a signal is reported with the negated signal number, -9 here; in the
  // time-out cases connect answers false and logs the lines read so far.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared per case, so each prefix check sees only that case's lines.
    log.clear();
    script("tool", c.body);
    ExternalTunnelClient client(entry("tool", c.timeout), 8123, lookup());
    if (c.error) {
      try {
        client.connect();
        ADD_FAILURE() << "connect succeeded";
      } catch (const qbm::QbmError& e) {
        EXPECT_EQ(e.what(), *c.error);
      }
    } else {
      EXPECT_FALSE(client.connect());
    }
    EXPECT_EQ(client.processId(), std::nullopt) << "the program is gone and reaped";
    if (c.logPrefix != nullptr) {
      EXPECT_TRUE(log.contains(c.logPrefix)) << ::testing::PrintToString(log.lines());
    }
  }
}

TEST_F(ClientFixture, ProgramThatEndsDuringTheShareEndsListen) {
  script("tool", "echo https://t.example.org\nsleep 0.5\nexit 4\n");
  ExternalTunnelClient client(entry("tool"), 8123, lookup());
  ASSERT_TRUE(client.connect());
  try {
    client.listen();
    ADD_FAILURE() << "listen returned normally";
  } catch (const qbm::QbmError& e) {
    EXPECT_STREQ(e.what(), "Tunnel process exited with code: 4");
  }
}

TEST_F(ClientFixture, ShutdownKillsAProgramThatIgnoresSigterm) {
  script("tool", "trap '' TERM\necho https://t.example.org\nwhile :; do sleep 1; done\n");
  ExternalTunnelClient client(entry("tool"), 8123, lookup());
  // With SIGTERM ignored by the trap, shutdown waits out the 300 ms grace and then kills the
  // program.
  client.setTerminateGraceForTesting(300ms);
  ASSERT_TRUE(client.connect());
  const pid_t pid = *client.processId();
  std::thread listener([&client] { client.listen(); });
  // The pause gives listen time to start before shutdown.
  std::this_thread::sleep_for(100ms);
  client.shutdown();
  listener.join();
  EXPECT_FALSE(processExists(pid));
  EXPECT_TRUE(
      log.contains("DEBUG Tunnel program " + std::to_string(pid) + " ignored SIGTERM; killing it"));
}

TEST(LineSplitterTest, LinesAreTrimmedValidUtf8AndBounded) {
  LineSplitter splitter;
  // Both ends are trimmed, the carriage return included; the unfinished "sec" is kept for the next
  // feed.
  EXPECT_EQ(splitter.feed("  first\r\nsec"), std::vector<std::string>{"first"});
  EXPECT_EQ(splitter.feed("ond \xFF\xC3\xA9\n"),
            std::vector<std::string>{"second \xEF\xBF\xBD\xC3\xA9"});
  // finish gives nothing when no partial line is pending, and the pending tail otherwise.
  EXPECT_EQ(splitter.finish(), std::nullopt);
  EXPECT_EQ(splitter.feed("tail"), std::vector<std::string>{});
  EXPECT_EQ(splitter.finish(), "tail");

  const auto lines = splitter.feed(std::string(LineSplitter::MAX_LINE + 10, 'x') + "\n");
  // A line longer than MAX_LINE is cut: MAX_LINE bytes first, then the 10 left over as a second
  // line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), LineSplitter::MAX_LINE);
  EXPECT_EQ(lines[1], "xxxxxxxxxx");

  // Overlong encodings and surrogates are not UTF-8.
  EXPECT_EQ(qbm::addons::tunnels::toValidUtf8("\xC0\xAF|\xED\xA0\x80"),
            "\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
