/*
 * Accepts TLS connections and routes each one by the server name the client sent: "0.<domain>"
 * carries the tunnel protocol (control and data connections of tunnel clients), the bare domain
 * serves a small HTTP API, and "<port>.<domain>" is a visitor for that public port. A control
 * connection authenticates, gets a port from the PortLedger and registers a Tunnel. A visitor
 * waits in that tunnel's `pending` map while a Connection message with its id goes out on the
 * control connection. The client answers with a data connection whose Accept names that id; it
 * takes the visitor, and the two streams are spliced. Each connection runs on its own strand, so
 * work for another connection is posted to that connection's executor, while `tunnels_`, `ports_`,
 * `pending` and `matched` are touched only under `state_`. Open connections are counted at accept
 * time by ConnectionSlot objects, which give their place back when the last owner drops them.
 */
#include "tools/relay/RelayServer.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <deque>
#include <vector>

#include "kernel/Integer.h"
#include "kernel/Logging.h"
#include "kernel/NoticePage.h"
#include "kernel/Version.h"
#include "tunnel/Authenticator.h"
#include "tunnel/Deadline.h"
#include "tunnel/Messages.h"
#include "tunnel/Splice.h"

namespace qbm::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using tunnel::Deadline;
using tunnel::Json;
using Framed = tunnel::DelimitedStream<TlsStream>;

namespace {

kernel::Logger logger() { return kernel::getLogger("relay"); }

// Converting through unsigned char keeps std::tolower defined for bytes above 127. SNI names and
// the configured domain are both lowered, so they compare without regard to case.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ; only a length mismatch returns
// early.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Used for log lines only: a string field is shown as it is, and any other JSON value is
// serialized, so a port sent as the number 8080 logs as "8080".
std::string textOf(const Json& value) {
  return value.is_string() ? value.get<std::string>() : tunnel::serializeFrame(value);
}

// Sends close_notify (bounded by a short deadline) and closes the socket. The deadline runs on the
// caller's executor: a spliced visitor is closed from its data connection's strand.
asio::awaitable<void> closeGracefully(std::shared_ptr<TlsStream> stream) {
  // The Deadline timer has to run on the strand that is driving `stream`, which need not be the
  // stream's own executor once a splice has taken over.
  const auto executor = co_await asio::this_coro::executor;
  {
    Deadline deadline(stream->next_layer(), std::chrono::seconds(1), executor);
    boost::system::error_code ignored;
    // A failed or timed-out close_notify is ignored: the socket is closed below either way.
    co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
  }
  boost::system::error_code ignored;
  stream->next_layer().close(ignored);
}

// A short plain-text HTTP answer to a visitor the relay cannot serve.
// A visitor is usually a person with a browser: the answer is a page that says what happened in
// their words, with the relay's own line (`text`) kept on it.
asio::awaitable<void> answerVisitor(std::shared_ptr<TlsStream> stream, std::string status,
                                    std::string title, std::string message, std::string text) {
  // Content-Length is page.size(), the byte count of the UTF-8 text, which is what HTTP expects.
  const std::string page = kernel::noticePage(title, message, text);
  const std::string response = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      status, page.size(), page);
  {
    // A write error or timeout is ignored: the TLS session is ended in the same way whether or not
    // the page got through.
    Deadline deadline(stream->next_layer(), std::chrono::seconds(5));
    boost::system::error_code ignored;
    co_await asio::async_write(*stream, asio::buffer(response),
                               asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_await closeGracefully(stream);
}

// Message builders live outside the coroutines: g++ 12 mis-compiles brace-initialised JSON
// literals inside coroutine bodies.
Json errorMessage(std::string text) { return Json{{"Error", std::move(text)}}; }
// Each builder yields a one-key object, e.g. helloReply(8080) gives {"Hello":8080}. The heartbeat
// is a bare JSON string rather than an object.
Json challengeMessage(const tunnel::Uuid& challenge) {
  return Json{{"Challenge", tunnel::formatUuid(challenge)}};
}
Json helloReply(std::uint16_t port) { return Json{{"Hello", port}}; }
Json connectionMessage(const std::string& id) { return Json{{"Connection", id}}; }
Json heartbeatMessage() { return Json("Heartbeat"); }

// Sends an Error and closes so that it arrives: half-close, then drain what the client still
// sends (closing with unread input would reset the connection and could discard the Error).
asio::awaitable<void> refuse(std::shared_ptr<Framed> framed, std::string text) {
  const Json message = errorMessage(std::move(text));
  boost::system::error_code ec;
  {
    // One two-second deadline covers both the Error frame and the close_notify exchange.
    Deadline deadline(framed->stream().next_layer(), std::chrono::seconds(2));
    try {
      // If the Error cannot be sent, the refusal ends here, without the shutdown.
      co_await framed->send(message);
    } catch (const std::exception&) {
      co_return;
    }
    // Sends close_notify and waits for the peer's; any error lands in `ec` and is ignored.
    co_await framed->stream().async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The socket is closed after the deadline's scope has ended, whether the shutdown succeeded or
  // not.
  framed->stream().next_layer().close(ec);
}

}  // namespace

// Shared between the visitor's own wait in handleVisitor and the tunnel's `pending` map, until
// runData takes it out of the map under the mutex.
struct RelayServer::Visitor {
  Visitor(std::shared_ptr<TlsStream> s, const asio::any_io_executor& executor)
      : stream(std::move(s)), ready(executor) {}
  std::shared_ptr<TlsStream> stream;
  // Moved into the Splice by runData, so the visitor keeps counting as an open connection for as
  // long as it is spliced.
  std::shared_ptr<void> slot;  // the visitor's place in the connection counts
  asio::steady_timer ready;    // cancelled when a data connection takes the visitor
  // handleVisitor reads this after its timer wakes to tell a takeover (true) from a time-out or a
  // closed tunnel (false).
  bool matched = false;        // under the server's mutex: a data connection took the visitor
};

namespace {

// Ends the visitor's wait from any thread: its timer is touched on its own strand only.
void wakeVisitor(const std::shared_ptr<RelayServer::Visitor>& visitor) {
  // The lambda holds a copy of the shared_ptr, so the Visitor lives until the cancel has run, even
  // if every other owner has already let go.
  asio::post(visitor->ready.get_executor(), [visitor] { visitor->ready.cancel(); });
}

}  // namespace

// One per port with a running control connection, shared by runControl, writeControl,
// handleVisitor and runData.
struct RelayServer::Tunnel : std::enable_shared_from_this<RelayServer::Tunnel> {
  Tunnel(std::uint16_t p, std::string t, std::shared_ptr<Framed> c)
      : port(p),
        token(std::move(t)),
        control(std::move(c)),
        wake(control->stream().get_executor()) {}
  std::uint16_t port;
  // The plain token is kept so that a data connection for this port can be checked against it.
  std::string token;
  std::shared_ptr<Framed> control;
  asio::steady_timer wake;  // wakes the control writer
  std::deque<Json> outbox;  // on the control connection's strand only
  // Atomic because it is read from visitor and data strands, sometimes without the mutex.
  std::atomic<bool> closed = false;
  // Visitors keyed by the id sent in their Connection message.
  std::map<std::string, std::shared_ptr<Visitor>> pending;  // under the server's mutex

  // From any thread: the message is queued on the control connection's strand.
  void post(Json message) {
    // Capturing shared_from_this keeps the Tunnel alive until the lambda runs. Cancelling `wake`
    // ends writeControl's wait, and the writer then finds the message in `outbox`.
    asio::post(wake.get_executor(), [self = shared_from_this(), m = std::move(message)]() mutable {
      self->outbox.push_back(std::move(m));
      self->wake.cancel();
    });
  }
  // From any thread: closes the control connection on its own strand.
  void closeControl() {
    // Closing the socket makes runControl's pending recv fail, and runControl then does the
    // tunnel's cleanup.
    asio::post(wake.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->control->stream().next_layer().close(ignored);
    });
  }
};

// Open connections, in total and per client address; a slot gives its place back when the
// connection's last owner lets go of it.
struct RelayServer::ConnectionCounts {
  std::mutex mutex;  // slots are released on whichever strand lets go of them last
  std::size_t total = 0;
  // Entries exist only for addresses with at least one counted connection; releaseAddress erases
  // one when it falls to zero.
  std::map<std::string, std::size_t> perAddress;
};

// One connection's place in the counts. A tunnel client's authenticated data connection stops
// counting against its address: a share with many visitors opens one per visitor.
struct RelayServer::ConnectionSlot {
  ConnectionSlot(std::shared_ptr<ConnectionCounts> c, std::string a)
      : counts(std::move(c)), address(std::move(a)) {}
  // `total` always goes down; the address count goes down only if the slot still counts there, so
  // an exempted slot does not subtract twice.
  ~ConnectionSlot() {
    const std::lock_guard lock(counts->mutex);
    --counts->total;
    if (countsForAddress) releaseAddress();
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  // Calling this a second time does nothing, because the flag is already false.
  void exemptFromAddressLimit() {
    const std::lock_guard lock(counts->mutex);
    if (countsForAddress) releaseAddress();
    countsForAddress = false;
  }
  // Callers hold counts->mutex. Erasing an entry at zero keeps the map from growing with every
  // address ever seen.
  void releaseAddress() {
    if (auto it = counts->perAddress.find(address);
        it != counts->perAddress.end() && --it->second == 0) {
      counts->perAddress.erase(it);
    }
  }
  std::shared_ptr<ConnectionCounts> counts;
  std::string address;
  bool countsForAddress = true;
};

namespace {

// One visitor spliced to its data connection. Visitor bytes go up, service bytes come down.
struct Splice {
  // `executor`: the strand that drives both streams (the data connection's).
  Splice(std::shared_ptr<TlsStream> v, std::shared_ptr<Framed> d, const asio::any_io_executor& executor)
      : visitor(std::move(v)), data(std::move(d)), upFinished(executor), idle(executor) {}
  // Closing both sockets aborts pending reads and writes in both directions, so copyUp and
  // copyDown both end.
  void closeAll() {
    boost::system::error_code ignored;
    visitor->next_layer().close(ignored);
    data->stream().next_layer().close(ignored);
  }
  // The stalled side is named in the log before the whole splice is torn down.
  void dropStalled(const char* direction) {
    logger()->warn("Visitor {} on port {} dropped: {} made no progress for {} ms", id, port,
                   direction, sendTimeout.count());
    closeAll();
  }
  std::shared_ptr<TlsStream> visitor;
  std::shared_ptr<Framed> data;
  // Holds the visitor's ConnectionSlot until the last coroutine of the splice lets go of the
  // Splice.
  std::shared_ptr<void> visitorSlot;
  // copyDown waits on this until copyUp has finished; only a cancel ends that wait.
  asio::steady_timer upFinished;
  asio::steady_timer idle;  // the idle watchdog's; cancelled when the splice ends
  bool upDone = false;
  // Set by copyDown once the service has finished cleanly. copyUp passes a pointer to it, and then
  // treats its read failure as expected rather than as an error.
  bool stopping = false;
  bool finished = false;
  std::size_t bufferSize = 0;
  std::chrono::milliseconds sendTimeout{0};
  std::chrono::milliseconds idleTimeout{0};
  // Updated through a pointer by both spliceOneWay directions and read by watchIdle.
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  std::string id;
  std::uint16_t port = 0;
};

// Only the upward direction gets a `stopping` flag; copyDown passes nullptr.
tunnel::SpliceDirection<TlsStream, TlsStream> spliceDirection(Splice& splice, TlsStream& source,
                                                              TlsStream& destination,
                                                              const bool* stopping) {
  return {&source,  &destination,      &splice.lastActivity,
          stopping, splice.bufferSize, splice.sendTimeout};
}

// Copies visitor bytes up the data connection and records when that direction is done.
asio::awaitable<void> copyUp(std::shared_ptr<Splice> splice) {
  TlsStream& data = splice->data->stream();
  const tunnel::SpliceEnd end = co_await tunnel::spliceOneWay(
      spliceDirection(*splice, *splice->visitor, data, &splice->stopping), {});
  switch (end.kind) {
    case tunnel::SpliceEnd::Kind::SourceEnded: {
      // The visitor finished sending; its answer may still be on the way down.
      boost::system::error_code ignored;
      // A TCP half-close on the data connection: the client sees that the visitor has finished
      // sending, while the answer can still come down the same socket.
      data.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
    case tunnel::SpliceEnd::Kind::Stopped:
      break;
    case tunnel::SpliceEnd::Kind::ReadFailed:
      // After copyDown set `stopping`, a failed read is the expected result of its cancel;
      // otherwise the splice is broken and everything is closed.
      if (!splice->stopping) splice->closeAll();
      break;
    case tunnel::SpliceEnd::Kind::WriteFailed:
      // timed_out means the data connection accepted no bytes within sendTimeout.
      if (end.error == asio::error::timed_out) splice->dropStalled("the tunnel's data connection");
      splice->closeAll();
      break;
  }
  // The flag covers the case where copyDown has not started waiting yet, since a cancel with no
  // pending wait is lost. Both run on one strand, so there is no race.
  splice->upDone = true;
  splice->upFinished.cancel();
}

// Copies service bytes down to the visitor, and also waits for copyUp and closes both ends, so its
// return marks the end of the splice.
asio::awaitable<void> copyDown(std::shared_ptr<Splice> splice) {
  const tunnel::SpliceEnd end = co_await tunnel::spliceOneWay(
      spliceDirection(*splice, splice->data->stream(), *splice->visitor, nullptr),
      splice->data->buffer().takeRemaining());
  if (end.kind == tunnel::SpliceEnd::Kind::WriteFailed && end.error == asio::error::timed_out) {
    splice->dropStalled("sending to the visitor");
  }
  // Any end other than the service closing cleanly counts as a failure, and the visitor gets no
  // close_notify.
  const bool failed = end.kind != tunnel::SpliceEnd::Kind::SourceEnded;
  if (failed) {
    splice->closeAll();
  } else {
    // Nothing more can reach the visitor: stop reading it, then end its TLS session properly.
    splice->stopping = true;
    boost::system::error_code ignored;
    // Cancels copyUp's pending read of the visitor; with `stopping` already set, copyUp ends
    // quietly.
    splice->visitor->next_layer().cancel(ignored);
  }
  if (!splice->upDone) {
    // With the expiry at max, only copyUp's cancel ends this wait.
    splice->upFinished.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await splice->upFinished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // close_notify is sent only on a clean end; after a failure the sockets are already closed.
  if (!failed) co_await closeGracefully(splice->visitor);
  splice->closeAll();
  splice->finished = true;
  // Wakes watchIdle at once, so it sees `finished` and returns.
  splice->idle.cancel();
}

// Closes a splice on which no byte moved either way for the idle time-out.
asio::awaitable<void> watchIdle(std::shared_ptr<Splice> splice) {
  // Example: with a 60 s time-out and the last byte at t=10 s, it sleeps until t=70 s. If bytes
  // moved in the meantime, the next pass computes a later limit and sleeps again.
  while (!splice->finished) {
    const auto limit = splice->lastActivity + splice->idleTimeout;
    if (std::chrono::steady_clock::now() >= limit) {
      logger()->warn("Visitor {} on port {} dropped: idle for {} ms", splice->id, splice->port,
                     splice->idleTimeout.count());
      splice->closeAll();
      break;
    }
    splice->idle.expires_at(limit);
    boost::system::error_code ignored;
    co_await splice->idle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

// Can throw: ports_.load() reports an unreadable state file by an exception. Without a configured
// key the TokenIssuer is built by its default constructor.
RelayServer::RelayServer(asio::io_context& io, asio::ssl::context& tls, RelayOptions options)
    : io_(io),
      tls_(tls),
      options_(std::move(options)),
      tokens_(options_.tokenKey ? TokenIssuer(*options_.tokenKey) : TokenIssuer()),
      acceptor_(io),
      ports_(options_.portGrace, options_.stateFile),
      connections_(std::make_shared<ConnectionCounts>()) {
  // The domain is lowered once here, so each connection lowers only the name the client sent.
  options_.domain = lowerCase(options_.domain);
  ports_.load();
  installDefaultRoutes();
}

RelayServer::~RelayServer() = default;

// Returns the port actually bound, so a configured port of 0 reports the one the system picked.
std::uint16_t RelayServer::start() {
  const tcp::endpoint endpoint(asio::ip::make_address(options_.listenAddress), options_.port);
  acceptor_.open(endpoint.protocol());
  // reuse_address lets a restarted relay bind while connections from the previous process are
  // still in TIME_WAIT.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // The loop runs once io_ runs; it ends when the acceptor is closed.
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  return acceptor_.local_endpoint().port();
}

void RelayServer::installDefaultRoutes() {
  routes_.add(http::verb::get, "/", [](const HttpRequest& request) {
    return jsonResponse(
        request, http::status::ok,
        tunnel::serializeFrame(Json{{"service", "qbm-relay"}, {"version", PUBLIC_VERSION}}));
  });
  routes_.add(http::verb::get, "/api/tunnel/token", [this](const HttpRequest& request) {
    // Every GET issues a fresh token; "expires_in" is the lifetime in seconds.
    const std::string token = tokens_.issue(options_.tokenLifetime);
    logger()->info("Issued a tunnel token valid for {} seconds", options_.tokenLifetime.count());
    return jsonResponse(request, http::status::ok,
                        tunnel::serializeFrame(Json{
                            {"token", token}, {"expires_in", options_.tokenLifetime.count()}}));
  });
}

asio::awaitable<void> RelayServer::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    // Each connection gets a strand of its own: its socket's executor runs all its work.
    tcp::socket socket = co_await acceptor_.async_accept(
        asio::any_io_executor(asio::make_strand(io_)), asio::redirect_error(asio::use_awaitable, ec));
    // operation_aborted means the acceptor was closed, which is the only way this loop ends.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      logger()->error("Accept failed: {}", ec.message());
      asio::steady_timer pause(io_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    boost::system::error_code ignored;
    // The client address is the key for the per-address limit and for the tunnel limits later on.
    const std::string address = socket.remote_endpoint(ignored).address().to_string();
    bool refused = false;
    {
      const std::lock_guard lock(connections_->mutex);
      // Example: with maxConnectionsPerAddress 4, an address that already has 4 open connections
      // is refused. operator[] inserts a zero entry for a new address, which is why the refused
      // branch erases it.
      refused = connections_->total >= options_.maxConnections ||
                connections_->perAddress[address] >= options_.maxConnectionsPerAddress;
      if (refused) {
        if (connections_->perAddress[address] == 0) connections_->perAddress.erase(address);
      } else {
        // The count is taken under the same lock as the check; the ConnectionSlot built below
        // gives it back.
        ++connections_->total;
        ++connections_->perAddress[address];
      }
    }
    if (refused) {
      // Closed at once: a flood from one address must not use up the relay's descriptors.
      logger()->debug("Refused a connection from {}: too many open connections", address);
      socket.close(ignored);
      continue;
    }
    // The slot travels with the connection: it goes into handleVisitor or handleProtocol, and its
    // destructor undoes the counts above.
    auto slot = std::make_shared<ConnectionSlot>(connections_, address);
    const auto executor = socket.get_executor();
    // The coroutine runs on the socket's own strand.
    asio::co_spawn(executor, handleConnection(std::move(socket), std::move(slot)), asio::detached);
  }
}

asio::awaitable<void> RelayServer::handleConnection(tcp::socket socket,
                                                    std::shared_ptr<ConnectionSlot> slot) {
  std::string peer = "?";
  std::string address;
  try {
    boost::system::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    address = remote.address().to_string();
    peer = fmt::format("{}:{}", address, remote.port());
    // Tunnel frames are small, so Nagle's delay is turned off.
    socket.set_option(tcp::no_delay(true), ignored);
    auto stream = std::make_shared<TlsStream>(std::move(socket), tls_);
    {
      // deadline.expired() below tells a timed-out handshake apart from one that failed.
      Deadline deadline(stream->next_layer(), options_.handshakeTimeout);
      boost::system::error_code ec;
      co_await stream->async_handshake(asio::ssl::stream_base::server,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        logger()->info("TLS handshake with {} failed: {}", peer,
                       deadline.expired() ? "timed out" : ec.message());
        co_return;
      }
    }
    const char* serverName = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
    // Example with domain "relay.test": "0.relay.test" is the tunnel protocol, "relay.test" is
    // HTTP, "8080.relay.test" is a visitor for port 8080, and any other name is closed. A client
    // that sent no SNI gets an empty name.
    const std::string name = lowerCase(serverName != nullptr ? serverName : "");
    const std::string suffix = "." + options_.domain;
    // The "0" label is checked before the port branch, so it never reaches parsePort.
    if (name == "0" + suffix) {
      co_await handleProtocol(stream, address, slot);
    } else if (name == options_.domain) {
      // An installed httpHandler_ takes the place of the built-in routes.
      if (httpHandler_) {
        co_await httpHandler_(stream);
      } else {
        co_await handleHttp(stream);
      }
    } else if (name.ends_with(suffix) &&
               kernel::parsePort(name.substr(0, name.size() - suffix.size()))) {
      co_await handleVisitor(
          stream, *kernel::parsePort(name.substr(0, name.size() - suffix.size())), std::move(slot));
    } else {
      logger()->warn("Refused connection from {} for unknown server name '{}'", peer, name);
      co_await closeGracefully(stream);
    }
  } catch (const std::exception& e) {
    logger()->warn("Connection from {} ended: {}", peer, e.what());
  }
}

asio::awaitable<void> RelayServer::handleProtocol(std::shared_ptr<TlsStream> stream,
                                                  std::string address,
                                                  std::shared_ptr<ConnectionSlot> slot) {
  // The TLS stream is moved into the Framed wrapper; resetting the pointer keeps anything from
  // using the moved-from object.
  auto framed = std::make_shared<Framed>(std::move(*stream));
  stream.reset();
  std::optional<Json> first;
  std::optional<tunnel::Uuid> challenge;
  try {
    // With tokens required, the client's Authenticate has to answer this challenge. Without them
    // no challenge is sent.
    if (options_.requireToken) {
      challenge = tunnel::randomUuid();
      co_await framed->send(challengeMessage(*challenge));
    }
    first = co_await framed->recvWithTimeout(options_.handshakeTimeout);
  } catch (const std::exception& e) {
    logger()->warn("Refused tunnel connection: {}", e.what());
    co_return;
  }
  // Nothing received (closed or timed out) ends the connection without an Error.
  if (!first) co_return;

  // Open mode: the first message is either a Hello with a port or a data connection's Accept.
  if (!options_.requireToken) {
    if (const auto hello = tunnel::messageContent(*first, "Hello");
        hello && hello->is_number_unsigned()) {
      // The port is masked to 16 bits, e.g. 65616 becomes 80. The empty token and tokenValid=true
      // mean choosePort never reserves a port and never refuses for the token.
      co_await runControl(framed, "", true, address,
                          static_cast<std::uint16_t>(hello->get<std::uint64_t>() & 0xFFFF));
    } else if (tunnel::isMessage(*first, "Accept")) {
      // The Accept already read is handed on. A null owner lets it match a visitor of any tunnel.
      co_await runData(framed, nullptr, first);
    } else {
      logger()->warn("Refused tunnel connection: unexpected first message");
    }
    co_return;
  }

  // Token mode expects one message that carries the Authenticate answer together with its token
  // and role fields.
  const auto answer = tunnel::messageContent(*first, "Authenticate");
  const auto token = tunnel::messageContent(*first, "token");
  const auto role = tunnel::messageContent(*first, "role");
  if (!answer || !answer->is_string() || !token || !token->is_string() || !role ||
      !role->is_string()) {
    logger()->warn("Refused tunnel connection: expected an Authenticate message");
    co_await refuse(framed, "Expected an Authenticate message");
    co_return;
  }
  const std::string& tokenText = token->get_ref<const std::string&>();
  const std::string& answerText = answer->get_ref<const std::string&>();
  const std::string& roleText = role->get_ref<const std::string&>();

  if (roleText == "ctrl") {
    // An expired token (or one signed before a restart) may still take back a port it holds.
    const bool tokenValid = tokens_.verify(tokenText);
    // The ledger lookup runs only when the signature check failed. A token that still holds a port
    // may go on, but choosePort then grants it only that port.
    const bool knownToken = tokenValid || [&] {
      const std::lock_guard lock(state_);
      return ports_.knowsToken(PortLedger::tokenId(tokenText));
    }();
    if (!knownToken) {
      logger()->warn("Refused control connection: invalid or expired token");
      co_await refuse(framed, "Invalid or expired token");
      co_return;
    }
    // `challenge` is always set here, because requireToken is true on this path.
    if (!tunnel::Authenticator(tokenText).validate(*challenge, answerText)) {
      logger()->warn("Refused control connection: wrong challenge answer");
      co_await refuse(framed, "Authentication failed");
      co_return;
    }
    std::optional<Json> hello;
    try {
      hello = co_await framed->recvWithTimeout(options_.handshakeTimeout);
    } catch (const std::exception& e) {
      logger()->warn("Refused control connection: {}", e.what());
      co_return;
    }
    const auto requested = hello ? tunnel::messageContent(*hello, "Hello") : std::nullopt;
    // Values above 65535 are refused before get<std::uint16_t>, so the cast cannot wrap. 0 asks
    // the relay to pick a port.
    if (!requested || !requested->is_number_unsigned() || requested->get<std::uint64_t>() > 65535) {
      logger()->warn("Refused control connection: expected a Hello message");
      co_await refuse(framed, "Expected a Hello message");
      co_return;
    }
    co_await runControl(framed, tokenText, tokenValid, address, requested->get<std::uint16_t>());
  } else if (roleText == "data") {
    const auto portField = tunnel::messageContent(*first, "port");
    // A data connection names its tunnel's port as a string.
    const auto port = portField && portField->is_string()
                          ? kernel::parsePort(portField->get_ref<const std::string&>())
                          : std::nullopt;
    std::shared_ptr<Tunnel> owner;
    if (port) {
      const std::lock_guard lock(state_);
      // A tunnel already marked closed is treated as absent even while it is still in the map.
      if (const auto it = tunnels_.find(*port); it != tunnels_.end() && !it->second->closed) {
        owner = it->second;
      }
    }
    if (!owner) {
      logger()->warn("Refused data connection: no tunnel on port {}",
                     portField ? textOf(*portField) : "(none)");
      co_await refuse(framed, "Unknown tunnel port");
      co_return;
    }
    // The token has to equal the one the tunnel was opened with, and the challenge answer has to
    // match it as well.
    if (!sameSecret(tokenText, owner->token) ||
        !tunnel::Authenticator(tokenText).validate(*challenge, answerText)) {
      logger()->warn("Refused data connection for port {}: authentication failed", owner->port);
      co_await refuse(framed, "Authentication failed");
      co_return;
    }
    // Only an authenticated data connection stops counting against its address.
    slot->exemptFromAddressLimit();
    // Passing `owner` limits the search for the visitor to this one tunnel.
    co_await runData(framed, owner, std::nullopt);
  } else {
    logger()->warn("Refused tunnel connection: unknown role");
    co_await refuse(framed, "Unknown role");
  }
}

// Callers hold `state_`. Ports in their grace period count toward both limits, but a token taking
// back its own port returns before the limits are checked.
std::variant<std::uint16_t, std::string> RelayServer::choosePort(std::uint16_t requested,
                                                                 const std::string& tokenId,
                                                                 bool tokenValid,
                                                                 const std::string& address) {
  // A port is granted again only to the token that held it: a released link must never lead
  // to a stranger's content. Any other request gets a port the relay picks itself.
  // Without tokens (a closed network) there is no identity to reserve a port for.
  if (requested != 0 && !tokenId.empty() && ports_.heldFor(requested, tokenId)) return requested;
  // From here on a new port would be granted, which an expired token that was let in only by the
  // ledger may not have.
  if (!tokenValid) return std::string("Invalid or expired token");
  // In open mode there is no token id, so only the address limit applies.
  if (!tokenId.empty() && ports_.heldByToken(tokenId) >= options_.maxTunnelsPerToken) {
    return std::string("Too many tunnels for this token");
  }
  if (ports_.heldByAddress(address) >= options_.maxTunnelsPerAddress) {
    return std::string("Too many tunnels from this address");
  }
  // allocate() returns nothing only when it found no free port in [20000, 60000).
  if (const auto port = ports_.allocate()) {
    if (requested != 0) logger()->info("Port {} is not reserved for this client", requested);
    return *port;
  }
  return std::string("No port available");
}

asio::awaitable<void> RelayServer::runControl(std::shared_ptr<Framed> framed, std::string token,
                                              bool tokenValid, std::string address,
                                              std::uint16_t requestedPort) {
  const std::string tokenId = token.empty() ? std::string() : PortLedger::tokenId(token);
  // The lock spans the choice, the replacement, the registration and the grant, so two control
  // connections cannot be given the same port.
  std::unique_lock lock(state_);
  const auto choice = choosePort(requestedPort, tokenId, tokenValid, address);
  if (const auto* reason = std::get_if<std::string>(&choice)) {
    // The mutex is released before any co_await; it is never held across a suspension.
    lock.unlock();
    logger()->warn("Refused tunnel from {}: {}", address, *reason);
    co_await refuse(framed, *reason);
    co_return;
  }
  const std::uint16_t port = std::get<std::uint16_t>(choice);
  if (const auto it = tunnels_.find(port); it != tunnels_.end()) {
    // The same token reconnected before its old control connection was seen to end.
    logger()->info("Tunnel on port {} replaced by a new control connection", port);
    // The old tunnel is marked closed so visitors and data connections skip it. Its own cleanup
    // later finds a different Tunnel in the map and leaves the port alone.
    it->second->closed = true;
    it->second->closeControl();
  }
  auto tunnelState = std::make_shared<Tunnel>(port, std::move(token), framed);
  tunnels_[port] = tunnelState;
  // grant records the token id and the address in the ledger, which writes its state file.
  ports_.grant(port, tokenId, address);
  lock.unlock();
  logger()->info("Tunnel opened on port {}", port);
  try {
    co_await framed->send(helloReply(port));
    // The writer starts only after the Hello reply has been sent, so Hello is the first message
    // the client reads; both run on this connection's strand.
    asio::co_spawn(framed->stream().get_executor(), writeControl(tunnelState), asio::detached);
    // The client sends nothing after its Hello; reading tells when it goes away.
    while (co_await framed->recv()) {
    }
  } catch (const std::exception& e) {
    logger()->info("Control connection of port {} ended: {}", port, e.what());
  }
  // Setting `closed` before the cancel makes writeControl leave its loop when it wakes.
  tunnelState->closed = true;
  tunnelState->wake.cancel();
  std::vector<std::shared_ptr<Visitor>> waiting;
  lock.lock();
  // Only the current owner of the port removes it and starts the grace period; a tunnel that was
  // replaced must not release its successor's port.
  if (auto it = tunnels_.find(port); it != tunnels_.end() && it->second == tunnelState) {
    tunnels_.erase(it);
    ports_.release(port);
  }
  // Waiting visitors are collected under the lock and woken after it is released. Each one finds
  // it was not matched and gets the 502 page, since `closed` is set.
  for (auto& [id, visitor] : tunnelState->pending) waiting.push_back(visitor);
  lock.unlock();
  for (const auto& visitor : waiting) wakeVisitor(visitor);
  boost::system::error_code ignored;
  framed->stream().next_layer().close(ignored);
  logger()->info("Tunnel on port {} closed", port);
}

// Sends the messages queued by Tunnel::post, and a heartbeat after each heartbeat interval in
// which nothing was queued.
asio::awaitable<void> RelayServer::writeControl(std::shared_ptr<Tunnel> state) {
  while (!state->closed) {
    if (state->outbox.empty()) {
      state->wake.expires_after(options_.heartbeatInterval);
      boost::system::error_code ec;
      co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (state->closed) break;
      // An error here means the wait was cancelled, by a queued message or by closing; only a
      // plain expiry adds a heartbeat.
      if (!ec && state->outbox.empty()) state->outbox.push_back(heartbeatMessage());
    }
    try {
      while (!state->outbox.empty() && !state->closed) {
        Json message = std::move(state->outbox.front());
        state->outbox.pop_front();
        // A client that stopped reading its control connection is given up on.
        Deadline deadline(state->control->stream().next_layer(), options_.sendTimeout);
        co_await state->control->send(std::move(message));
      }
    } catch (const std::exception& e) {
      logger()->info("Writing to the control connection of port {} failed: {}", state->port,
                     e.what());
      boost::system::error_code ignored;
      state->control->stream().next_layer().close(ignored);  // ends runControl's read
      break;
    }
  }
}

// `accept` is already set in open mode. In token mode the Accept is read here, within the
// handshake time-out.
asio::awaitable<void> RelayServer::runData(std::shared_ptr<Framed> framed,
                                           std::shared_ptr<Tunnel> owner,
                                           std::optional<Json> accept) {
  try {
    if (!accept) accept = co_await framed->recvWithTimeout(options_.handshakeTimeout);
  } catch (const std::exception& e) {
    logger()->warn("Refused data connection: {}", e.what());
    co_return;
  }
  const auto id = accept ? tunnel::messageContent(*accept, "Accept") : std::nullopt;
  if (!id || !id->is_string()) {
    logger()->warn("Refused data connection: expected an Accept message");
    co_return;
  }
  const std::string& idText = id->get_ref<const std::string&>();
  std::shared_ptr<Visitor> visitor;
  std::uint16_t port = 0;
  {
    // Taking the visitor out of `pending` under the mutex decides who owns it: this connection,
    // or the visitor's own wait when it timed out first.
    const std::lock_guard lock(state_);
    // With a null owner (open mode), every tunnel's pending map is searched.
    for (auto& [tunnelPort, candidate] : tunnels_) {
      if (owner && candidate != owner) continue;
      if (auto it = candidate->pending.find(idText); it != candidate->pending.end()) {
        visitor = it->second;
        port = tunnelPort;
        candidate->pending.erase(it);
        visitor->matched = true;
        break;
      }
    }
  }
  if (!visitor) {
    logger()->warn("Refused data connection: no visitor waits for {}", idText);
    co_return;
  }
  // The visitor's wait is woken after the lock is released; it sees `matched` and returns without
  // touching the stream.
  wakeVisitor(visitor);
  logger()->info("Visitor {} on port {} connected to its data connection", idText, port);
  // Both streams are driven from this connection's strand from here on.
  const auto executor = co_await asio::this_coro::executor;
  // From here on the visitor's stream is driven from the data connection's strand, not from its
  // own.
  auto splice = std::make_shared<Splice>(visitor->stream, framed, executor);
  splice->visitorSlot = std::move(visitor->slot);
  splice->bufferSize = options_.bufferSize;
  splice->sendTimeout = options_.sendTimeout;
  splice->idleTimeout = options_.idleTimeout;
  splice->id = idText;
  splice->port = port;
  // copyUp and watchIdle run detached. Awaiting copyDown keeps runData, and with it the Framed
  // connection, alive until the splice ends; the shared Splice keeps its state alive for all
  // three.
  asio::co_spawn(executor, copyUp(splice), asio::detached);
  asio::co_spawn(executor, watchIdle(splice), asio::detached);
  co_await copyDown(splice);
}

asio::awaitable<void> RelayServer::handleVisitor(std::shared_ptr<TlsStream> stream,
                                                 std::uint16_t port, std::shared_ptr<void> slot) {
  // A random id, sent to the client in the Connection message and echoed back in its Accept.
  const std::string id = tunnel::formatUuid(tunnel::randomUuid());
  auto visitor = std::make_shared<Visitor>(stream, stream->get_executor());
  visitor->slot = std::move(slot);  // the splice keeps it once a data connection takes over
  std::shared_ptr<Tunnel> owner;
  {
    const std::lock_guard lock(state_);
    if (const auto it = tunnels_.find(port); it != tunnels_.end() && !it->second->closed) {
      owner = it->second;
      // The visitor is registered under the lock before the Connection message is posted, so an
      // Accept that comes back at once finds it.
      owner->pending[id] = visitor;
    }
  }
  if (!owner) {
    logger()->warn("Visitor for unknown port {}", port);
    co_await answerVisitor(stream, "404 Not Found", "This share has ended",
                           "Nothing is shared at this link any more: the sender stopped sharing, "
                           "or the link is wrong. Ask the sender for a new link.",
                           fmt::format("No tunnel on port {}.", port));
    co_return;
  }
  // Whatever wakes the wait is posted to this strand, so it cannot run before the wait starts.
  owner->post(connectionMessage(id));
  // The visitor waits at most visitorTimeout; wakeVisitor ends the wait early by cancelling this
  // timer.
  visitor->ready.expires_after(options_.visitorTimeout);
  boost::system::error_code ec;
  co_await visitor->ready.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Whatever ended the wait, `matched` decides. If it is false the entry is removed, so a late
  // Accept finds nothing and is refused.
  bool taken = false;
  {
    const std::lock_guard lock(state_);
    taken = visitor->matched;
    if (!taken) owner->pending.erase(id);
  }
  if (taken) co_return;  // the data connection owns the visitor now
  // A closed tunnel gets a 502; a tunnel still open gets a 504 for not answering within
  // visitorTimeout.
  if (owner->closed) {
    logger()->warn("Visitor {} on port {}: the tunnel closed", id, port);
    co_await answerVisitor(stream, "502 Bad Gateway", "The sender has gone",
                           "The sender stopped sharing while this page was loading.",
                           "The tunnel closed.");
  } else {
    logger()->warn("Visitor {} on port {}: no data connection within {} ms", id, port,
                   options_.visitorTimeout.count());
    co_await answerVisitor(stream, "504 Gateway Timeout", "The sender did not answer",
                           "The sender's computer did not answer in time. Try again in a moment.",
                           "The tunnel did not answer.");
  }
}

// Serves at most 100 requests on one connection, each with 16 KiB of headers and a 64 KiB body at
// most, and each read or write limited to 30 seconds.
asio::awaitable<void> RelayServer::handleHttp(std::shared_ptr<TlsStream> stream) {
  boost::beast::flat_buffer buffer;
  for (int served = 0; served < 100; ++served) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    boost::system::error_code ec;
    {
      Deadline deadline(stream->next_layer(), std::chrono::seconds(30));
      co_await http::async_read(*stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    // Any read error ends the loop, including a time-out, the client closing, or a request over
    // the limits.
    if (ec) break;
    HttpResponse response = routes_.dispatch(parser.get());
    // The keep-alive choice is taken from the response built for this request.
    const bool keepAlive = response.keep_alive();
    {
      Deadline deadline(stream->next_layer(), std::chrono::seconds(30));
      co_await http::async_write(*stream, response, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !keepAlive) break;
  }
  // Every way out of the loop ends with close_notify and a close.
  co_await closeGracefully(stream);
}

}  // namespace qbm::relay
