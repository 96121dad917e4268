/*
 * Keeps a TLS control connection to the relay and turns each visitor it announces into a relayed
 * connection to a local server. connect() opens the control channel, answers the challenge and
 * sends Hello, storing the port the relay assigns. listen() then reads framed messages until the
 * server closes, an error occurs or stop() is called, spawning handleConnection() for each
 * Connection message. Each visitor gets a Pipe shared by three coroutines, two copy directions and
 * an idle watchdog, each registered in runningTasks_ through TaskRegistration so shutdown() can
 * close every pipe and wait until the set empties.
 */
#include "tunnel/BoreClient.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <utility>
#include <vector>

#include "kernel/Environment.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "tunnel/Deadline.h"
#include "tunnel/Splice.h"

namespace qbm::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

kernel::Logger logger() { return kernel::getLogger("Bore"); }

// How long a refused local connect is retried, and how often.
constexpr std::chrono::seconds LOCAL_CONNECT_GRACE{3};
// Steps of 50 ms over the 3 s grace allow at most about 60 connect attempts.
constexpr std::chrono::milliseconds LOCAL_CONNECT_RETRY_DELAY{50};

// An error that ends the listen loop rather than being retried.
bool isConnectionError(const boost::system::error_code& ec) {
  // Everything but a cancellation counts, so listen() stops on any other socket error.
  return ec != asio::error::operation_aborted;
}

// Out of descriptors or buffers: passing, as connections end; waited out instead of failing.
bool isResourceShortage(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  // Too many open files per process or system, no buffer space, or out of memory.
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

bool isResourceShortage(const std::exception_ptr& error) {
  try {
    // Only boost system_error codes are inspected; any other exception type is treated as no
    // shortage.
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return isResourceShortage(e.code());
  } catch (...) {
    return false;
  }
}

constexpr std::chrono::milliseconds SHORTAGE_FIRST_DELAY{50};
constexpr std::chrono::milliseconds SHORTAGE_MAX_DELAY{1000};

// Back-off while descriptors are short: doubling delays, up to `limit` in all.
class ShortageBackoff {
 public:
  // The deadline is fixed at construction, so the limit counts from when the retry loop starts,
  // not from each wait.
  explicit ShortageBackoff(std::chrono::steady_clock::duration limit)
      : giveUp_(std::chrono::steady_clock::now() + limit) {}
  // Waits before the next attempt; false when the time is up.
  asio::awaitable<bool> wait() {
    // Checked before sleeping, so the last sleep may run past giveUp_ by up to one delay.
    if (std::chrono::steady_clock::now() >= giveUp_) co_return false;
    asio::steady_timer pause(co_await asio::this_coro::executor, delay_);
    boost::system::error_code ignored;
    // Errors of the wait, cancellation included, are ignored; the caller simply retries.
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Delays run 50, 100, 200, 400, 800 ms and then stay at 1000 ms.
    delay_ = std::min<std::chrono::steady_clock::duration>(delay_ * 2, SHORTAGE_MAX_DELAY);
    co_return true;
  }

 private:
  std::chrono::steady_clock::time_point giveUp_;
  std::chrono::steady_clock::duration delay_ = SHORTAGE_FIRST_DELAY;
};

}  // namespace

// Both sides of one visitor's connection. A direction that reaches the end of its source
// half-closes its destination, so bytes already in flight the other way still arrive; once both
// directions are done (or one failed) both sockets are closed.
struct BoreClient::Pipe {
  // tunnel refers to the stream inside framed, which works because framed is declared first; local
  // and idle share the TLS stream's executor.
  Pipe(TlsStream tunnelSide, std::string connectionId)
      : framed(std::move(tunnelSide)),
        tunnel(framed.stream()),
        local(tunnel.get_executor()),
        idle(tunnel.get_executor()),
        id(std::move(connectionId)) {}

  // Closing the TCP layer under TLS ends pending reads and writes; setting closed and cancelling
  // idle lets watchIdle leave its loop at once.
  void closeAll() {
    boost::system::error_code ignored;
    tunnel.next_layer().close(ignored);
    local.close(ignored);
    closed = true;
    idle.cancel();
  }

  DelimitedStream<TlsStream> framed;  // frames until the Accept, raw bytes after it
  TlsStream& tunnel;
  tcp::socket local;
  asio::steady_timer idle;  // the idle watchdog's; cancelled on close
  std::string id;
  // Bytes buffered past the Accept frame; copyToLocal hands them to the splice.
  std::vector<std::uint8_t> pending;  // tunnel bytes read along with the frames
  // Counts directions that reached their source's end; two means both halves are done.
  int directionsDone = 0;
  bool closed = false;
  // Updated by both splice directions; watchIdle measures idle time from it.
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
};

class BoreClient::TaskRegistration {
 public:
  // Registers in the constructor and unregisters in the destructor, so a coroutine counts as
  // running for exactly its lifetime, however it exits.
  TaskRegistration(BoreClient& client, std::shared_ptr<Pipe> pipe)
      : client_(client), id_(client.addRunningTask(std::move(pipe))) {}
  ~TaskRegistration() { client_.removeRunningTask(id_); }
  TaskRegistration(const TaskRegistration&) = delete;
  TaskRegistration& operator=(const TaskRegistration&) = delete;

 private:
  BoreClient& client_;
  std::uint64_t id_;
};

BoreClient::BoreClient(BoreClientOptions options)
    : localhost_(std::move(options.localHost)),
      localPort_(options.localPort),
      remoteHost_(std::move(options.remoteHost)),
      requestedPort_(options.remotePort),
      secret_(options.secret ? std::move(options.secret) : kernel::envText("BORE_SECRET")),
      bufferSize_(options.bufferSize == 0 ? DEFAULT_BUFFER_SIZE : options.bufferSize),
      proxyConfig_(std::move(options.proxyConfig)),
      tls_(makeClientTlsContext()) {
  if (secret_) {
    authenticator_.emplace(*secret_);
  } else {
    logger()->warn("No secret provided and BORE_SECRET environment variable not set");
  }
  const HostAndPort domain = splitHostPort(remoteHost_);
  // The control host is the host part with "0." in front; e.g. remote host H:8443 gives control
  // host 0.H on port 8443, and without a port HTTPS_PORT is used.
  controlHost_ = "0." + domain.host;
  domainPort_ = domain.port;
  controlPort_ = domain.port.value_or(HTTPS_PORT);
}

BoreClient::~BoreClient() = default;

std::optional<std::string> BoreClient::getTunnelURL() const {
  if (!remotePort_) return std::nullopt;
  return fmt::format("https://{}.{}/", *remotePort_, remoteHost_);
}

asio::awaitable<void> BoreClient::openConnection(TlsStream& stream) {
  // The proxy is chosen per connection, so the environment variable is read each time.
  const auto proxy = chooseSocks5Proxy(proxyConfig_, kernel::envText("QBM_TUNNEL_SOCKS5"));
  co_await openTlsConnection(stream, controlHost_, controlPort_, proxy, networkTimeout_);
}

asio::awaitable<void> BoreClient::authenticate(DelimitedStream<TlsStream>& stream, bool dataRole) {
  // With no secret nothing is read or sent here, and the caller's next message exchange starts at
  // once.
  if (!authenticator_) co_return;
  const std::optional<Json> message = co_await stream.recvWithTimeout(networkTimeout_);
  if (!message) {
    throw ConnectionError("Expected authentication challenge, but no response received");
  }
  const auto challenge = messageContent(*message, "Challenge");
  if (!challenge) {
    throw ConnectionError(fmt::format("Expected authentication challenge, but received: {}",
                                      describeForLog(*message)));
  }
  Uuid uuid{};
  try {
    // A non-string challenge takes the same invalid_argument path as a malformed UUID, so both
    // surface as ConnectionError.
    if (!challenge->is_string()) throw std::invalid_argument("the challenge is not a string");
    uuid = parseUuid(challenge->get_ref<const std::string&>());
  } catch (const std::invalid_argument& e) {
    throw ConnectionError(fmt::format("Invalid UUID format in challenge: {}", e.what()));
  }
  const std::string answer = authenticator_->answer(uuid);
  // authenticator_ is only set together with secret_, so *secret_ is valid here; the data role
  // also sends the assigned port, or 0 when none is known yet.
  const Json reply = dataRole ? makeAuthenticateData(answer, *secret_, remotePort_.value_or(0))
                              : makeAuthenticateControl(answer, *secret_);
  co_await stream.send(reply);
}

asio::awaitable<bool> BoreClient::connect() {
  logger()->info("Connecting to {}:{}...", controlHost_, controlPort_);
  try {
    // A fresh stream replaces any previous control connection each time connect() runs.
    controlConnection_ = std::make_unique<DelimitedStream<TlsStream>>(
        TlsStream(co_await asio::this_coro::executor, tls_));
    co_await openConnection(controlConnection_->stream());
  } catch (const TimeoutError&) {
    logger()->error("Connect timed-out after {}s", formatSeconds(networkTimeout_));
    co_return false;
  } catch (...) {
    const auto [kind, text] = describeException(std::current_exception());
    logger()->error("Failed to establish control TLS connection: {}: {}", kind, text);
    co_return false;
  }
  // Failures once the TLS link is up, such as authentication or a bad Hello, are logged and the
  // connection is closed.
  try {
    co_return co_await setUpControl();
  } catch (...) {
    const auto [kind, text] = describeException(std::current_exception());
    logger()->error("connect() fatal error: {}", text);
  }
  closeControl();
  co_return false;
}

asio::awaitable<bool> BoreClient::setUpControl() {
  co_await authenticate(*controlConnection_, false);
  co_await controlConnection_->send(makeHello(requestedPort_));
  // Messages other than Hello or Error are skipped while waiting; each read goes through
  // recvWithTimeout with networkTimeout_.
  for (;;) {
    const std::optional<Json> message =
        co_await controlConnection_->recvWithTimeout(networkTimeout_);
    if (!message) {
      logger()->error("Server closed connection unexpectedly");
      closeControl();
      co_return false;
    }
    if (const auto hello = messageContent(*message, "Hello")) {
      // Only an unsigned number from 1 to 65535 passes, so the narrowing to uint16_t below cannot
      // wrap.
      if (!hello->is_number_unsigned() || hello->get<std::uint64_t>() == 0 ||
          hello->get<std::uint64_t>() > 65535) {
        throw std::runtime_error(
            fmt::format("Invalid port in Hello reply: {}", describeForLog(*message)));
      }
      remotePort_ = hello->get<std::uint16_t>();
      logger()->info("Tunnel ready => {}", getTunnelURL().value_or(""));
      co_return true;
    }
    if (const auto error = messageContent(*message, "Error")) {
      logger()->error("Server error: {}",
                      error->is_string() ? error->get<std::string>() : error->dump());
      // Marks a refusal as distinct from a network failure; reconnect() clears it before the next
      // attempt.
      refusedByServer_ = true;
      closeControl();
      co_return false;
    }
  }
}

asio::awaitable<void> BoreClient::listen() {
  // A stop() that came before listen() started keeps the loop from running at all.
  running_ = !stopRequested_;
  // Default reason, kept when the loop ends through stop() rather than through an error.
  disconnectReason_ = "the tunnel was stopped";
  bool pauseBeforeNextRead = false;
  while (running_ && controlConnection_) {
    try {
      const std::optional<Json> message = co_await controlConnection_->recv();
      if (!message) {
        logger()->info("Control connection closed by server");
        disconnectReason_ = "the relay closed the connection";
        break;
      }
      if (isMessage(*message, "Heartbeat")) continue;
      if (const auto connection = messageContent(*message, "Connection")) {
        const std::string id =
            connection->is_string() ? connection->get<std::string>() : connection->dump();
        logger()->info("New connection request: {}", id);
        // Each visitor runs detached on the same executor, so listen() goes straight back to
        // reading.
        asio::co_spawn(co_await asio::this_coro::executor, handleConnection(id, *connection),
                       asio::detached);
        continue;
      }
      if (const auto error = messageContent(*message, "Error")) {
        logger()->error("Server error: {}",
                        error->is_string() ? error->get<std::string>() : error->dump());
        // Unlike during setup, an Error here is only logged and the tunnel stays up.
        continue;
      }
      logger()->warn("Unexpected message: {}", describeForLog(*message));
    } catch (const boost::system::system_error& e) {
      // Cancellation comes from closeControl() or shutdown(), and any error after stop() is
      // treated as the stop itself.
      if (e.code() == asio::error::operation_aborted || !running_) break;
      if (isConnectionError(e.code())) {
        logger()->error("Control connection error: {}", e.code().message());
        disconnectReason_ = "connection error: " + e.code().message();
        break;
      }
    } catch (const FrameTooLargeError& e) {
      // The stream position inside an oversize frame is unknown; resynchronising on the next
      // zero byte could misread visitor announcements, so the control connection ends.
      logger()->error("{}", e.what());
      disconnectReason_ = "protocol error: " + std::string(e.what());
      break;
    } catch (const std::exception& e) {
      logger()->error("Invalid message on the control connection: {}", e.what());
      // A message that fails to parse is skipped after a one-second pause instead of ending the
      // tunnel.
      pauseBeforeNextRead = true;
    }
    if (pauseBeforeNextRead) {
      pauseBeforeNextRead = false;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
      boost::system::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  running_ = false;
  // Closing here releases the socket on every exit path of the loop.
  closeControl();
}

// Only sets flags; shutdown() additionally closes the socket so that a read blocked in listen()
// ends.
void BoreClient::stop() {
  running_ = false;
  stopRequested_ = true;
}

void BoreClient::setSecret(std::string secret) {
  secret_ = std::move(secret);
  // Rebuilds the HMAC key; the next authenticate() uses the new secret.
  authenticator_.emplace(*secret_);
}

asio::awaitable<bool> BoreClient::reconnect() {
  if (stopRequested_) co_return false;
  // Ask for the same port: a relay that kept it for this token gives it back, so the link
  // already handed out keeps working.
  if (remotePort_) requestedPort_ = *remotePort_;
  closeControl();
  // Cleared so a refusal from the previous attempt does not carry over into this one.
  refusedByServer_ = false;
  co_return co_await connect();
}

asio::awaitable<void> BoreClient::pause(std::chrono::steady_clock::duration delay) {
  if (stopRequested_) co_return;
  // Stored in a member so shutdown() can cancel it and end the pause early.
  pauseTimer_.emplace(co_await asio::this_coro::executor, delay);
  boost::system::error_code ignored;
  co_await pauseTimer_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  pauseTimer_.reset();
}

void BoreClient::closeControl() {
  if (!controlConnection_) return;
  boost::system::error_code ignored;
  // Cancel, then close: pending operations complete with operation_aborted, which listen() treats
  // as a stop. The stream object itself stays allocated.
  controlConnection_->stream().next_layer().cancel(ignored);
  controlConnection_->stream().next_layer().close(ignored);
}

asio::awaitable<void> BoreClient::shutdown() {
  stop();
  // The listen loop may be waiting on a silent control connection: cancel that read now.
  closeControl();
  if (pauseTimer_) pauseTimer_->cancel();
  // Closing every pipe makes each of its coroutines finish, and each finishing coroutine removes
  // its own registration.
  for (auto& [task, pipe] : runningTasks_) pipe->closeAll();
  if (!runningTasks_.empty()) {
    // A timer that never expires serves as an event: removeRunningTask() cancels it when the set
    // empties, which ends this wait.
    tasksDrained_.emplace(co_await asio::this_coro::executor,
                          asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await tasksDrained_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    tasksDrained_.reset();
  }
}

std::uint64_t BoreClient::addRunningTask(std::shared_ptr<Pipe> pipe) {
  // Ids only grow, so the same pipe appears under several ids, one per registered coroutine.
  const std::uint64_t id = nextTaskId_++;
  runningTasks_.emplace(id, std::move(pipe));
  return id;
}

void BoreClient::removeRunningTask(std::uint64_t task) {
  if (runningTasks_.erase(task) == 0) {
    logger()->debug("Task {} was not in the running set", task);
  }
  // Wakes shutdown() once the last registered coroutine has ended.
  if (runningTasks_.empty() && tasksDrained_) tasksDrained_->cancel();
}

asio::awaitable<void> BoreClient::connectLocal(tcp::socket& local) {
  // The link may be announced a moment before the local server listens; a refused connect is
  // retried for a short grace period instead of dropping that first visitor.
  // Out of descriptors, the visitor waits (backing off) until other connections end, rather
  // than being dropped.
  const auto giveUp = std::chrono::steady_clock::now() + LOCAL_CONNECT_GRACE;
  // Waiting for descriptors is capped at networkTimeout_, separately from the 3 s refusal grace.
  ShortageBackoff shortage(networkTimeout_);
  const auto endpoints = co_await resolveHost(localhost_, localPort_);
  for (;;) {
    boost::system::error_code ec;
    {
      // Scoped to the connect attempt alone, so the Deadline ends before any retry pause.
      Deadline deadline(local, networkTimeout_);
      co_await asio::async_connect(local, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) break;
    if (ec == asio::error::connection_refused && std::chrono::steady_clock::now() < giveUp) {
      asio::steady_timer pause(co_await asio::this_coro::executor, LOCAL_CONNECT_RETRY_DELAY);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    // Only while running: after stop() a shortage fails at once instead of waiting.
    if (isResourceShortage(ec) && running_) {
      logger()->warn("Local connect: {}; waiting for connections to end", ec.message());
      if (co_await shortage.wait()) continue;
    }
    // A refusal past the grace period, any other error, or a shortage that outlasted the back-off
    // ends here.
    throw boost::system::system_error(ec);
  }
  boost::system::error_code ignored;
  // Disables Nagle's algorithm so small interactive writes go out at once; a failure to set it is
  // ignored.
  local.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<void> BoreClient::handleConnection(std::string id, Json rawId) {
  logger()->info("Data-channel {}: connecting to {}:{}", id, controlHost_, controlPort_);
  // Registered before the first suspension so a shutdown racing the connect still sees it.
  auto pipe = std::make_shared<Pipe>(TlsStream(co_await asio::this_coro::executor, tls_), id);
  TaskRegistration registration(*this, pipe);
  // A stop before this point drops the visitor; the registration still unregisters on return.
  if (!running_) co_return;
  ShortageBackoff shortage(networkTimeout_);
  for (;;) {
    std::exception_ptr failure;
    try {
      co_await openConnection(pipe->tunnel);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) break;
    const auto [kind, text] = describeException(failure);
    if (isResourceShortage(failure) && running_) {
      logger()->warn("Data-channel {}: {}; waiting for connections to end", id, text);
      boost::system::error_code ignored;
      // The failed socket is closed before retrying, freeing its descriptor and letting the next
      // attempt start from a closed socket.
      pipe->tunnel.next_layer().close(ignored);
      if (co_await shortage.wait()) continue;
    }
    logger()->error("Failed to open data channel {}: {}: {}", id, kind, text);
    co_return;
  }
  try {
    co_await authenticate(pipe->framed, true);
    co_await pipe->framed.send(makeAccept(rawId));
    // Bytes read past the last frame already belong to the visitor's raw stream; they are taken
    // out now for copyToLocal.
    pipe->pending = pipe->framed.buffer().takeRemaining();
    logger()->info("Sent Accept for {}", id);

    try {
      co_await connectLocal(pipe->local);
    } catch (const std::exception& e) {
      logger()->error("Local connect error: {}", e.what());
      // No copy coroutine will run, so the already accepted tunnel side is closed here as well.
      pipe->closeAll();
      co_return;
    }
    const auto executor = co_await asio::this_coro::executor;
    // Each spawned coroutine holds the pipe by shared_ptr and registers itself, so the pipe and
    // the task set outlive this function's own registration.
    asio::co_spawn(executor, copyToTunnel(pipe), asio::detached);
    asio::co_spawn(executor, copyToLocal(pipe), asio::detached);
    asio::co_spawn(executor, watchIdle(pipe), asio::detached);
  } catch (...) {
    const auto [kind, text] = describeException(std::current_exception());
    logger()->error("Error handling connection {}: {}", id, text);
    pipe->closeAll();
  }
}

namespace {

// Ends one direction: half-close the destination so bytes in flight the other way still arrive;
// the second direction to finish closes both sockets.
template <class Pipe, class Socket>
void finishDirection(Pipe& pipe, Socket& destination, bool failed) {
  boost::system::error_code ignored;
  // A failure closes both sides at once; otherwise the first finished direction only half-closes
  // and the second closes everything.
  if (failed || ++pipe.directionsDone == 2) {
    pipe.closeAll();
  } else {
    // Sends FIN to the destination while its read side stays open.
    destination.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// A direction that ended other than by its source's end is logged, and fails the whole pipe.
bool failedDirection(const std::string& id, const SpliceEnd& end, const char* from,
                     const char* to) {
  // A clean end of the source is the only outcome that is not a failure.
  if (end.kind == SpliceEnd::Kind::SourceEnded) return false;
  const bool readFailed = end.kind == SpliceEnd::Kind::ReadFailed;
  // Names the side whose operation failed: the source for a read failure, otherwise the
  // destination for a write.
  logger()->debug("Data-channel {}: {} {} ended: {}", id, readFailed ? from : to,
                  readFailed ? "read" : "write", end.error.message());
  return true;
}

}  // namespace

asio::awaitable<void> BoreClient::copyToTunnel(std::shared_ptr<Pipe> pipe) {
  TaskRegistration registration(*this, pipe);
  // Starts with no pre-read bytes, since nothing from the local side has been buffered.
  const SpliceEnd end = co_await spliceOneWay(
      SpliceDirection<tcp::socket, TlsStream>{&pipe->local, &pipe->tunnel, &pipe->lastActivity,
                                              nullptr, bufferSize_, sendTimeout_},
      {});
  // Half-closes the TCP layer under the TLS stream directly; this call sends no TLS close_notify.
  finishDirection(*pipe, pipe->tunnel.next_layer(),
                  failedDirection(pipe->id, end, "local", "tunnel"));
}

asio::awaitable<void> BoreClient::copyToLocal(std::shared_ptr<Pipe> pipe) {
  TaskRegistration registration(*this, pipe);
  // std::exchange passes the bytes already read past the Accept to the splice and leaves
  // pipe->pending empty.
  const SpliceEnd end = co_await spliceOneWay(
      SpliceDirection<TlsStream, tcp::socket>{&pipe->tunnel, &pipe->local, &pipe->lastActivity,
                                              nullptr, bufferSize_, sendTimeout_},
      std::exchange(pipe->pending, {}));
  finishDirection(*pipe, pipe->local, failedDirection(pipe->id, end, "tunnel", "local"));
}

asio::awaitable<void> BoreClient::watchIdle(std::shared_ptr<Pipe> pipe) {
  TaskRegistration registration(*this, pipe);
  // Each wake-up either finds the pipe closed, finds the idle limit passed, or re-arms for a later
  // limit.
  while (!pipe->closed) {
    // e.g. last activity at 100 s with an idle timeout of 300 s gives a limit of 400 s; activity
    // at 250 s moves the next limit to 550 s.
    const auto limit = pipe->lastActivity + idleTimeout_;
    if (std::chrono::steady_clock::now() >= limit) {
      logger()->info("Data-channel {}: idle for {}s, closed", pipe->id,
                     formatSeconds(idleTimeout_));
      pipe->closeAll();
      break;
    }
    pipe->idle.expires_at(limit);
    boost::system::error_code ignored;
    // Cancellation by closeAll() wakes this early, and the loop condition then exits.
    co_await pipe->idle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace qbm::tunnel
