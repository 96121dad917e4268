// The display probe that decides between the desktop run and the command-line run: real sockets
// in a temporary directory stand in for the display server (DISPLAY may name a socket path).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/GuiAddon.h"
#include "kernel/UniqueFd.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qbm::app {
namespace {

using kernel::UniqueFd;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// The address is zero-initialised, so the byte after the copied path ends the string; the
// expectation checks that sun_path has room for that byte.
sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// A socket bound at `path`; listening with `backlog` unless that is negative.
UniqueFd boundSocket(const std::string& path, int backlog) {
  // SOCK_CLOEXEC keeps the socket from being inherited across exec.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = unixAddress(path);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  // A negative backlog leaves the socket bound but not listening, so a connect to its path is
  // refused.
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd.get(), backlog), 0) << std::strerror(errno);
  }
  return fd;
}

// Connections that fill the listener's accept queue (kept open by the caller).
std::vector<UniqueFd> fillAcceptQueue(const std::string& path) {
  std::vector<UniqueFd> pending;
  const sockaddr_un address = unixAddress(path);
  for (int i = 0; i < 64; ++i) {
    // Non-blocking clients make connect fail at once with EAGAIN once the listener's queue is
    // full, instead of waiting. The returned sockets must stay open, or the queue would drain.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
      return pending;
    }
    pending.push_back(std::move(fd));
  }
  // Reaching here means all 64 connects were accepted into the queue.
  ADD_FAILURE() << "the accept queue never filled";
  return pending;
}

// The values given to DISPLAY, WAYLAND_DISPLAY and XDG_RUNTIME_DIR; the "nothing named" case
// expects nullptr to leave a variable unset.
struct Displays {
  const char* display;
  const char* wayland;
  const char* runtimeDir;
};

// Why no display is reachable under these names; nothing when one is.
std::optional<std::string> probe(const Displays& names) {
  // Later cases such as "nothing named" rely on these settings being undone when probe returns.
  ScopedEnv display("DISPLAY", names.display);
  ScopedEnv wayland("WAYLAND_DISPLAY", names.wayland);
  ScopedEnv runtime("XDG_RUNTIME_DIR", names.runtimeDir);
  return unreachableDisplay();
}

TEST(DisplayProbeTest, AListeningSocketIsReachable) {
  TempDir dir;
  const std::string path = (dir.path() / "x:0").string();
  const UniqueFd server = boundSocket(path, 4);
  // DISPLAY is the socket path itself, "<dir>/x:0". The screen case adds ".0", the Wayland cases
  // reach the same socket by absolute path and by name inside the runtime directory, and the last
  // case names a Wayland socket that does not exist.
  const std::string display = (dir.path() / "x").string() + ":0";
  const std::string screen = display + ".0";
  const std::string waylandDir = dir.path().string();
  const struct {
    const char* name;
    Displays names;
  } cases[] = {
      {"X display by socket path", {display.c_str(), nullptr, nullptr}},
      {"X display by socket path, screen number", {screen.c_str(), nullptr, nullptr}},
      {"Wayland display by absolute path", {nullptr, path.c_str(), nullptr}},
      {"Wayland display in the runtime directory", {nullptr, "x:0", waylandDir.c_str()}},
      {"an unreachable Wayland display falls back to X", {display.c_str(), "none", waylandDir.c_str()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe(c.names), std::nullopt);
  }
}

// A server too busy to accept: a blocking connect would wait until it takes a connection.
TEST(DisplayProbeTest, AListenerWithAFullQueueIsReachableWithoutWaiting) {
  TempDir dir;
  const std::string path = (dir.path() / "busy:0").string();
  UniqueFd server = boundSocket(path, 0);
  const auto pending = fillAcceptQueue(path);
  const std::string display = (dir.path() / "busy").string() + ":0";
  // The probe runs on another thread so that a blocking connect can be timed out instead of
  // hanging the test.
  auto answer = std::async(std::launch::async, [&] { return probe({display.c_str(), nullptr, nullptr}); });
  const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!answered) server.reset();  // ends a probe stuck in connect, so the test can fail
  EXPECT_TRUE(answered) << "the probe waited on a busy server";
  // A full queue still means a live server, so the display counts as reachable.
  EXPECT_EQ(answer.get(), std::nullopt);
}

TEST(DisplayProbeTest, UnreachableDisplaysSayWhyInTheLog) {
  TempDir dir;
  const std::string stalePath = (dir.path() / "stale:0").string();
  // The descriptor is dropped at once, leaving a socket file that no one listens on, so connect
  // gets "Connection refused".
  boundSocket(stalePath, -1);  // the file of a server that has gone
  const std::string stale = (dir.path() / "stale").string() + ":0";
  const std::string missing = (dir.path() / "missing").string() + ":0";
  const std::string runtimeDir = dir.path().string();
  const struct {
    const char* name;
    Displays names;
    std::string why;
  } cases[] = {
      {"socket file without a server", {stale.c_str(), nullptr, nullptr},
       "DISPLAY=" + stale + " (" + stalePath + ": Connection refused)"},
      {"no socket file", {missing.c_str(), nullptr, nullptr},
       "DISPLAY=" + missing + " (" + (dir.path() / "missing:0").string() +
           ": No such file or directory)"},
      {"no display number", {"nonsense", nullptr, nullptr}, "DISPLAY=nonsense (no display number)"},
      {"display number out of range", {"127.0.0.1:99999999999", nullptr, nullptr},
       "DISPLAY=127.0.0.1:99999999999 (no display number)"},
      {"a host name", {"far-away:0", nullptr, nullptr},
       "DISPLAY=far-away:0 (far-away port 6000: a host name, not resolved at start-up)"},
      {"Wayland without a runtime directory", {nullptr, "wayland-0", nullptr},
       "WAYLAND_DISPLAY=wayland-0 (XDG_RUNTIME_DIR is not set)"},
      {"both named, neither answers", {missing.c_str(), "wayland-0", runtimeDir.c_str()},
       "WAYLAND_DISPLAY=wayland-0 (" + runtimeDir + "/wayland-0: No such file or directory), "
       "DISPLAY=" + missing},
      {"nothing named", {nullptr, nullptr, nullptr}, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log capture is made anew for each case, so text from an earlier case cannot satisfy the
    // find below.
    LogCapture log("GUI");
    const auto why = probe(c.names);
    // ASSERT stops the test here, since a reachable display leaves nothing to dereference.
    ASSERT_TRUE(why);
    // Only the prefix is compared, which lets the returned reason carry more text after it.
    EXPECT_EQ(why->substr(0, c.why.size()), c.why);
    EXPECT_NE(log.text().find("[debug] No display reachable: " + c.why), std::string::npos)
        << log.text();
  }
}

}  // namespace
}  // namespace qbm::app
