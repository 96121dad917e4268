#pragma once
// The tunnel of one share: obtains a token, runs the protocol client on a tunnel thread of its
// own, waits until the tunnel is up and hands back the public host and link; tears it down at
// the end of the share. Used as a scoped resource (TunnelScope), and refined by add-ons that
// override `createClient`, `createTunnelThread` and `getTunnelType`.
//
// Threading: `start`, `stop` and the clean-up run on the caller's thread; the client runs only on
// the tunnel thread's event loop, which other threads reach only through `kill`. The runner
// owns its tunnel thread; `mutex_` guards `tunnelThread_`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tunnel/TunnelClient.h"
#include "net/Proxy.h"

namespace qbm::tunnel {

class BoreClient;

// (success, public URL): what a tunnel thread reports, exactly once.
struct TunnelResult {
  bool success = false;
  std::optional<std::string> url;
};

// What happens to a running tunnel, reported on the tunnel thread: `lost` when the connection
// to the tunnel server ended by itself (with the reason), `restored` once it is back (with the
// tunnel URL, and whether it differs from the one announced before).
struct TunnelEvents {
  std::function<void(const std::string& reason)> lost;
  std::function<void(const std::string& url, bool changed)> restored;
};

// A one-slot thread-safe queue for the tunnel thread's result.
class TunnelResultQueue {
 public:
  void put(TunnelResult result);
  // The result, or nothing when none arrived within `timeout`.
  std::optional<TunnelResult> waitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<TunnelResult> result_;  // guarded by mutex_
};

// The contract of a tunnel thread: started once, reports exactly one result, records the error
// that made it fail, ends on `kill`, joinable with a time-out. Thread-safety: every member may be
// called from the owning (caller) thread; `kill` from any thread.
class TunnelThread {
 public:
  virtual ~TunnelThread() = default;
  virtual void start() = 0;
  virtual void kill() = 0;
  // True when the thread has ended (and was joined) within `timeout`.
  virtual bool join(std::chrono::milliseconds timeout) = 0;
  virtual std::exception_ptr error() const = 0;
  // Before `start`: where to report a lost and restored tunnel. Threads whose tunnel cannot be
  // restored ignore it.
  virtual void setEvents(TunnelEvents /*events*/) {}
};

// The lifecycle every tunnel thread shares: the thread and its end, the error it failed with,
// the one result. What the thread uses lives in a state object shared with it (a `Shared` the
// concrete thread extends), so a thread detached after a failed join never uses freed memory.
class TunnelThreadLifecycle : public TunnelThread {
 public:
  struct Shared {
    virtual ~Shared() = default;
    // The first error counts; the result is a failure unless one was reported already.
    void fail(std::exception_ptr failure);
    // Last thing the thread does: reports a failure if nothing was reported, marks the end.
    void markEnded();

    std::shared_ptr<TunnelResultQueue> queue;
    std::thread thread;
    std::promise<void> endedPromise;
    std::shared_future<void> ended = endedPromise.get_future().share();
    std::atomic<bool> finished{false};
    mutable std::mutex errorMutex;
    std::exception_ptr error;  // guarded by errorMutex
  };

  bool join(std::chrono::milliseconds timeout) final;
  std::exception_ptr error() const final;
  // How long a killed thread is waited for before it is left detached.
  static constexpr std::chrono::milliseconds JOIN_WAIT{5000};

 protected:
  explicit TunnelThreadLifecycle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // For the concrete destructor (which can still kill): a thread that has not ended is killed and
  // joined, and left detached when it does not end even then.
  void endOrDetach();

 private:
  std::shared_ptr<Shared> shared_;
};

// Runs a BoreClient on its own event loop: connect, report, listen until the end.
class AsyncTunnelThread : public TunnelThreadLifecycle {
 public:
  AsyncTunnelThread(std::unique_ptr<BoreClient> client, std::shared_ptr<TunnelResultQueue> queue);
  ~AsyncTunnelThread() override;

  void start() override;
  void kill() override;
  void setEvents(TunnelEvents events) override;

  struct State;

 private:
  AsyncTunnelThread(std::shared_ptr<State> state, std::unique_ptr<BoreClient> client,
                    std::shared_ptr<TunnelResultQueue> queue);
  static void runThread(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class TunnelRunner {
 public:
  TunnelRunner(std::uint64_t fileSize, std::optional<net::ProxyConfig> proxyConfig);
  virtual ~TunnelRunner();
  TunnelRunner(const TunnelRunner&) = delete;
  TunnelRunner& operator=(const TunnelRunner&) = delete;

  virtual std::string getTunnelType() const { return "default"; }
  // For display; the proxy password never appears.
  virtual std::optional<std::string> getProxyInfo() const;
  virtual std::unique_ptr<TunnelClient> createClient(std::uint16_t port);
  virtual std::pair<std::unique_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>>
  createTunnelThread(std::unique_ptr<TunnelClient> client);

  // Opens the tunnel for the local `port`: (public host, link ending in "/").
  std::pair<std::string, std::string> start(std::uint16_t port);
  // Tears the tunnel down; safe when nothing runs and when called twice.
  void stop();
  // Before `start`: handlers for a tunnel that is lost and restored while the share runs.
  void setEvents(TunnelEvents events) { events_ = std::move(events); }

  std::uint64_t fileSize() const { return fileSize_; }
  const std::optional<net::ProxyConfig>& proxyConfig() const { return proxyConfig_; }

  // Tests only: replaces the 120-second wait for the tunnel thread's result.
  void setStartTimeoutForTesting(std::chrono::milliseconds timeout) { startTimeout_ = timeout; }

 protected:
  void cleanup();

 private:
  std::uint64_t fileSize_;
  std::optional<net::ProxyConfig> proxyConfig_;
  std::chrono::milliseconds startTimeout_{120'000};
  TunnelEvents events_;
  std::mutex mutex_;
  std::unique_ptr<TunnelThread> tunnelThread_;  // guarded by mutex_
};

// How the share flow makes its runner from (size of the item, proxy of --proxy); a refinement
// wraps the factory it is given.
using TunnelRunnerFactory = std::function<std::unique_ptr<TunnelRunner>(
    std::uint64_t, const std::optional<net::ProxyConfig>&)>;

// Scope use of a runner: leaving the scope stops the tunnel, whatever the reason.
class TunnelScope {
 public:
  explicit TunnelScope(TunnelRunner& runner) : runner_(runner) {}
  ~TunnelScope() { runner_.stop(); }
  TunnelScope(const TunnelScope&) = delete;
  TunnelScope& operator=(const TunnelScope&) = delete;
  TunnelRunner& runner() { return runner_; }

 private:
  TunnelRunner& runner_;
};

// The built-in tunnel domain: BUILTIN_TUNNEL as read when first asked, else the default.
const std::string& builtinTunnelDomain();
// GET {TUNNEL_TOKEN_SERVER_URL}/api/tunnel/token → the token. Throws ConnectionError
// "Cannot fetch tunnel token: {error}".
std::string fetchTunnelToken();

// "https://5000.tunnel.example/x" → "5000.tunnel.example" (with ":port" when present).
std::string hostOfUrl(const std::string& url);

}  // namespace qbm::tunnel
