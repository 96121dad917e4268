/*
 * Starts, keeps up and stops the built-in tunnel. TunnelRunner::start checks that the server
 * answers, fetches a token, builds a BoreClient and hands it to an AsyncTunnelThread. It then
 * polls a TunnelResultQueue until the thread reports the URL or a failure. The thread runs one
 * io_context: runTunnelTask connects, posts the result, then alternates listen and restoreTunnel,
 * renewing refused tokens on a one-thread pool. Runner and thread share State through shared_ptr,
 * so a detached thread keeps it alive; kill() schedules the client's shutdown on the loop, and
 * cleanup() then joins.
 */
#include "tunnel/TunnelRunner.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "kernel/BoundedJson.h"
#include "kernel/Environment.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "kernel/Shutdown.h"
#include "tunnel/BoreClient.h"
#include "tunnel/TunnelHttp.h"

namespace qbm::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

kernel::Logger logger() { return kernel::getLogger("Tunnel"); }

// Defaults used when BUILTIN_TUNNEL or TUNNEL_TOKEN_SERVER_URL is unset or empty.
constexpr const char* DEFAULT_BUILTIN_TUNNEL = "tunnel.quillbeam.net";
constexpr const char* DEFAULT_TUNNEL_TOKEN_SERVER_URL = "https://quillbeam.net";
constexpr std::chrono::milliseconds KILL_WAIT{2000};
// Back-off between attempts to restore a lost tunnel.
constexpr std::chrono::milliseconds RECONNECT_FIRST_DELAY{1000};
// With doubling, the delays run 1, 2, 4, 8 and 16 s, then stay at 30 s.
constexpr std::chrono::milliseconds RECONNECT_MAX_DELAY{30000};

std::string tokenServerBase() {
  std::string base =
      kernel::envNonEmpty("TUNNEL_TOKEN_SERVER_URL").value_or(DEFAULT_TUNNEL_TOKEN_SERVER_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A second start() of one runner; the tunnel already running stays up.
class TunnelAlreadyStarted : public QbmError {
 public:
  TunnelAlreadyStarted() : QbmError("Tunnel already started") {}
};

}  // namespace

// ---- configuration and token ----------------------------------------------------------------

const std::string& builtinTunnelDomain() {
  // Read once, on the first call; a later change to BUILTIN_TUNNEL has no effect for the rest of
  // the process.
  static const std::string domain = [] {
    return kernel::envNonEmpty("BUILTIN_TUNNEL").value_or(DEFAULT_BUILTIN_TUNNEL);
  }();
  return domain;
}

std::string fetchTunnelToken() {
  const std::string base = tokenServerBase();
  try {
    const TunnelHttpResponse response = tunnelHttpGet(base + "/api/tunnel/token", 10s);
    // tunnelHttpGet treats every status as an answer, so anything outside 2xx is turned into an
    // error here.
    if (response.status < 200 || response.status >= 300) {
      throw std::runtime_error(fmt::format("HTTP {} from the token endpoint", response.status));
    }
    const auto body = kernel::parseBoundedJson(response.body);
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string()) {
      throw std::runtime_error("the reply carries no token");
    }
    // expires_in is only logged; 300 is shown when the reply has no numeric value.
    double expiresIn = 300;
    if (const auto it = body.find("expires_in"); it != body.end() && it->is_number()) {
      expiresIn = it->get<double>();
    }
    logger()->info("Retrieved tunnel token, expires in {} seconds", expiresIn);
    return body["token"].get<std::string>();
  } catch (const std::exception& e) {
    // Transport, status and JSON failures alike are logged with the base URL and rethrown as
    // ConnectionError.
    logger()->error("Failed to fetch tunnel token from {}: {}", base, e.what());
    throw ConnectionError(fmt::format("Cannot fetch tunnel token: {}", e.what()));
  }
}

std::string hostOfUrl(const std::string& url) {
  std::string_view rest(url);
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// ---- result queue ---------------------------------------------------------------------------

void TunnelResultQueue::put(TunnelResult result) {
  {
    std::lock_guard lock(mutex_);
    // Later puts are dropped, so markEnded's failure report cannot replace an earlier success.
    if (result_) return;  // exactly one result counts
    result_ = std::move(result);
  }
  ready_.notify_all();
}

std::optional<TunnelResult> TunnelResultQueue::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns a copy and leaves the result in place, so every waiter sees the same one; nullopt
  // means the timeout came first.
  if (!ready_.wait_for(lock, timeout, [this] { return result_.has_value(); })) return std::nullopt;
  return result_;
}

// ---- tunnel thread --------------------------------------------------------------------------

void TunnelThreadLifecycle::Shared::fail(std::exception_ptr failure) {
  {
    std::lock_guard lock(errorMutex);
    // Only the first failure is kept; the failure result is ignored by the queue if a result was
    // already put.
    if (!error) error = std::move(failure);
  }
  queue->put({false, std::nullopt});
}

void TunnelThreadLifecycle::Shared::markEnded() {
  queue->put({false, std::nullopt});  // no-op when a result was already reported
  // finished is set before the promise, so kill() seeing it skips scheduling on a loop that no
  // longer runs; the promise lets join() wait with a timeout.
  finished = true;
  endedPromise.set_value();
}

bool TunnelThreadLifecycle::join(std::chrono::milliseconds timeout) {
  if (!shared_->thread.joinable()) return true;
  // Waits on the future rather than in join(), so a stuck thread costs only `timeout`.
  if (shared_->ended.wait_for(timeout) != std::future_status::ready) return false;
  shared_->thread.join();
  return true;
}

std::exception_ptr TunnelThreadLifecycle::error() const {
  std::lock_guard lock(shared_->errorMutex);
  return shared_->error;
}

void TunnelThreadLifecycle::endOrDetach() {
  // join(0ms) checks without waiting; a live thread is asked to shut down and given JOIN_WAIT
  // before it is detached.
  if (shared_->thread.joinable() && !join(0ms)) {
    kill();
    if (!join(JOIN_WAIT)) shared_->thread.detach();  // the thread keeps the shared state alive
  }
}

struct AsyncTunnelThread::State : TunnelThreadLifecycle::Shared {
  // The client's sockets and timers belong to the loop, so the client goes first. By then the
  // loop has run out of work, so no coroutine frame refers to the client any more.
  ~State() override { client.reset(); }

  std::unique_ptr<BoreClient> client;
  asio::io_context io{1};
  TunnelEvents events;
  // Runs the blocking token renewal off the loop, so visitors keep being served meanwhile.
  // Last member: joined before the loop goes.
  asio::thread_pool blocking{1};
};

namespace {

using ThreadState = AsyncTunnelThread::State;

// Runs `function` on the executor it is spawned on; restoreTunnel spawns it on the blocking pool,
// so the loop thread stays free meanwhile.
asio::awaitable<std::string> callBlocking(std::function<std::string()> function) {
  co_return function();
}

// After the listen loop ended by itself: reconnects with back-off until the tunnel is back
// (true) or the tunnel is stopped (false). A refused token is renewed once per refusal.
asio::awaitable<bool> restoreTunnel(ThreadState* state) {
  BoreClient& client = *state->client;
  // The URL before the loss, so the restored event can say whether the public address changed.
  const std::string announced = client.getTunnelURL().value_or("");
  logger()->warn("Tunnel lost ({}); reconnecting", client.disconnectReason());
  if (state->events.lost) state->events.lost(client.disconnectReason());
  std::chrono::steady_clock::duration delay = RECONNECT_FIRST_DELAY;
  // stopRequested is checked before and after each pause, so a stop during the wait ends the loop
  // without another connect.
  while (!client.stopRequested()) {
    co_await client.pause(delay);
    if (client.stopRequested()) break;
    if (co_await client.reconnect()) {
      const std::string url = client.getTunnelURL().value_or("");
      logger()->info("Tunnel restored: {}", url);
      if (state->events.restored) state->events.restored(url, url != announced);
      co_return true;
    }
    // Renewal happens only after a server refusal and only when a renewal function is set; a
    // failed renewal is logged, and the old secret is tried after the next delay.
    if (client.refusedByServer() && client.tokenRenewal()) {
      try {
        std::string fresh = co_await asio::co_spawn(
            state->blocking, callBlocking(client.tokenRenewal()), asio::use_awaitable);
        client.setSecret(std::move(fresh));
      } catch (const std::exception& e) {
        logger()->warn("Could not renew the tunnel token: {}", e.what());
      }
    }
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, RECONNECT_MAX_DELAY);
  }
  co_return false;
}

asio::awaitable<void> runTunnelTask(ThreadState* state) {
  BoreClient& client = *state->client;
  // A failed first connect throws; TunnelTaskDone records it, and start() rethrows it.
  if (!co_await client.connect()) {
    logger()->error("Failed to connect to the server. Exiting.");
    throw ConnectionError("Failed to connect to tunnel server.");
  }
  // Only this first success goes to the queue; later restores are reported through
  // events.restored.
  state->queue->put({true, client.getTunnelURL()});
  for (;;) {
    std::exception_ptr listenError;
    try {
      // An exception from listen is only logged; what follows depends only on stopRequested.
      co_await client.listen();
    } catch (...) {
      listenError = std::current_exception();
    }
    if (listenError) {
      const auto [kind, text] = describeException(listenError);
      logger()->error("Tunnel listen loop failed: {}: {}", kind, text);
    }
    if (client.stopRequested()) break;
    const bool restored = co_await restoreTunnel(state);
    if (!restored) break;
  }
}

// Completion of runTunnelTask: a normal end needs nothing; an exception is recorded as the
// failure, then the client's remaining sockets are closed.
struct TunnelTaskDone {
  ThreadState* state;
  void operator()(std::exception_ptr error) const {
    if (!error) return;
    state->fail(error);
    // The loop itself cannot wait for its own shutdown; close what is left from here.
    asio::co_spawn(state->io, state->client->shutdown(), asio::detached);
  }
};

// Completion of kill's shutdown: errors are logged at debug level, and the promise is always
// fulfilled so kill() stops waiting.
struct ShutdownDone {
  std::shared_ptr<std::promise<void>> done;
  void operator()(std::exception_ptr error) const {
    if (error) {
      const auto [kind, text] = describeException(error);
      logger()->debug("Error during tunnel shutdown: {}", text);
    }
    done->set_value();
  }
};

}  // namespace

AsyncTunnelThread::AsyncTunnelThread(std::unique_ptr<BoreClient> client,
                                     std::shared_ptr<TunnelResultQueue> queue)
    : AsyncTunnelThread(std::make_shared<State>(), std::move(client), std::move(queue)) {}

AsyncTunnelThread::AsyncTunnelThread(std::shared_ptr<State> state,
                                     std::unique_ptr<BoreClient> client,
                                     std::shared_ptr<TunnelResultQueue> queue)
    : TunnelThreadLifecycle(state), state_(std::move(state)) {
  state_->client = std::move(client);
  state_->queue = std::move(queue);
}

AsyncTunnelThread::~AsyncTunnelThread() { endOrDetach(); }

void AsyncTunnelThread::runThread(std::shared_ptr<State> state) {
  // Spawned before run() so the loop has work; run() returns once no work is left.
  asio::co_spawn(state->io, runTunnelTask(state.get()), TunnelTaskDone{state.get()});
  try {
    state->io.run();
  } catch (const std::exception& e) {
    logger()->error("Tunnel thread failed: {}", e.what());
    // A handler's exception counts as the thread's failure; markEnded still runs, so waiters and
    // join() are released.
    state->fail(std::current_exception());
  }
  state->markEnded();
}

// The thread holds its own shared_ptr to State, which keeps State alive after a detach.
void AsyncTunnelThread::start() { state_->thread = std::thread(runThread, state_); }

void AsyncTunnelThread::kill() {
  if (!state_->client || !state_->thread.joinable() || state_->finished) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> shutdownDone = done->get_future();
  asio::co_spawn(state_->io, state_->client->shutdown(), ShutdownDone{done});
  // Also watch the loop: if it ends on its own meanwhile, nothing would run the shutdown.
  for (auto waited = 0ms; waited < KILL_WAIT; waited += 50ms) {
    if (shutdownDone.wait_for(50ms) == std::future_status::ready || state_->finished) return;
  }
  logger()->debug("Error during tunnel shutdown: no answer within 2 seconds");
}

void AsyncTunnelThread::setEvents(TunnelEvents events) { state_->events = std::move(events); }

// ---- runner ---------------------------------------------------------------------------------

TunnelRunner::TunnelRunner(std::uint64_t fileSize, std::optional<net::ProxyConfig> proxyConfig)
    : fileSize_(fileSize), proxyConfig_(std::move(proxyConfig)) {}

TunnelRunner::~TunnelRunner() { cleanup(); }

// Text for display: the socks5 command-line proxy with the user name only, else the
// QBM_TUNNEL_SOCKS5 value.
std::optional<std::string> TunnelRunner::getProxyInfo() const {
  if (proxyConfig_ && proxyConfig_->type == "socks5") {
    if (!proxyConfig_->username.empty()) {
      return fmt::format("{}://{}@{}:{}", proxyConfig_->protocol, proxyConfig_->username,
                         proxyConfig_->host, proxyConfig_->port);
    }
    return fmt::format("{}://{}:{}", proxyConfig_->protocol, proxyConfig_->host,
                       proxyConfig_->port);
  }
  if (const auto value = kernel::envNonEmpty("QBM_TUNNEL_SOCKS5")) {
    return fmt::format("socks5h://{} (from QBM_TUNNEL_SOCKS5)", *value);
  }
  return std::nullopt;
}

std::unique_ptr<TunnelClient> TunnelRunner::createClient(std::uint16_t port) {
  const std::string& domain = builtinTunnelDomain();
  // Any HTTP answer counts as reachable; a transport failure stops before a token is fetched.
  try {
    (void)tunnelHttpGet(fmt::format("https://{}/", domain), 5s);  // any status: reachable
  } catch (const std::exception& e) {
    logger()->error("Failed to verify tunnel server reachability: {}", e.what());
    throw ConnectionError("Cannot connect to any Quillbeam server.");
  }
  std::string token = fetchTunnelToken();
  BoreClientOptions options;
  options.localPort = port;
  options.remoteHost = domain;
  options.secret = std::move(token);
  options.proxyConfig = proxyConfig_;
  auto client = std::make_unique<BoreClient>(std::move(options));
  // restoreTunnel calls the same fetch when the server refuses the token.
  client->setTokenRenewal(&fetchTunnelToken);
  return client;
}

std::pair<std::unique_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>>
TunnelRunner::createTunnelThread(std::unique_ptr<TunnelClient> client) {
  // Ownership moves only after the type check, so on logic_error `client` still destroys the
  // object.
  auto* bore = dynamic_cast<BoreClient*>(client.get());
  if (bore == nullptr) throw std::logic_error("the default tunnel thread runs BoreClient only");
  client.release();
  auto queue = std::make_shared<TunnelResultQueue>();
  return {std::make_unique<AsyncTunnelThread>(std::unique_ptr<BoreClient>(bore), queue), queue};
}

std::pair<std::string, std::string> TunnelRunner::start(std::uint16_t port) {
  {
    std::lock_guard lock(mutex_);
    if (tunnelThread_) throw TunnelAlreadyStarted();
  }
  try {
    auto client = createClient(port);
    auto [thread, queue] = createTunnelThread(std::move(client));
    {
      std::lock_guard lock(mutex_);
      // Checked again after the slow setup, since another start() may have installed a thread in
      // the meantime.
      if (tunnelThread_) throw TunnelAlreadyStarted();
      tunnelThread_ = std::move(thread);
      tunnelThread_->setEvents(events_);
      tunnelThread_->start();
    }
    std::optional<TunnelResult> result;
    const auto deadline = std::chrono::steady_clock::now() + startTimeout_;
    // Waits in slices of at most 100 ms, so a shutdown request is noticed promptly until
    // startTimeout_ runs out.
    while (!result) {
      kernel::Shutdown::throwIfRequested();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      result = queue->waitFor(std::min(left, std::chrono::milliseconds(100)));
    }
    if (!result) throw ConnectionError("Tunnel server timeout.");
    if (!result->success || !result->url) {
      std::exception_ptr error;
      {
        std::lock_guard lock(mutex_);
        // The thread's recorded exception is rethrown as it is, to give the real cause; without
        // one, a generic ConnectionError.
        if (tunnelThread_) error = tunnelThread_->error();
      }
      if (error) std::rethrow_exception(error);
      throw ConnectionError("Tunnel connection failed");
    }
    std::string link = *result->url;
    if (link.empty() || link.back() != '/') link.push_back('/');
    std::string domain = hostOfUrl(link);
    logger()->info("Tunnel connected: {}", link);
    return {std::move(domain), std::move(link)};
  } catch (const TunnelAlreadyStarted&) {
    throw;  // the running tunnel is not this call's to close
  } catch (...) {
    // Any failure stops and drops the thread, so a later start() can try again.
    cleanup();
    throw;
  }
}

void TunnelRunner::stop() { cleanup(); }

void TunnelRunner::cleanup() {
  // mutex_ is held throughout, so a concurrent start() waits until the old thread is gone.
  std::lock_guard lock(mutex_);
  if (!tunnelThread_) return;
  try {
    tunnelThread_->kill();
    if (!tunnelThread_->join(TunnelThreadLifecycle::JOIN_WAIT))
      logger()->warn("Tunnel thread did not terminate cleanly");
  } catch (const std::exception& e) {
    logger()->error("Error during tunnel cleanup: {}", e.what());
  }
  // Reset even when the join timed out; a still-running AsyncTunnelThread is then detached by its
  // destructor.
  tunnelThread_.reset();
}

}  // namespace qbm::tunnel
