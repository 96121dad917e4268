/*
 * Runs the service side of an HTTPS relay connection and the state behind it. serve reads each
 * request's header first and sends it one of three ways. Push chunk and commit requests go to the
 * uploads object, with their body streamed through the worker pool in pieces. Item downloads are
 * answered straight from the item's file. All other requests are read whole up to kMaxJsonBody,
 * tried against the fallback handler first, and then against handle if the fallback answers 404 or
 * 405. The constructor wires storage, keys, verifier, mailer, login and uploads to one clock,
 * now(), which adds the configured offset. A heartbeat thread re-lists this relay and sweeps
 * uploads until stop.
 */
#include "tools/service/Service.h"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "kernel/Logging.h"
#include "kernel/Version.h"
#include "tools/service/JsonBody.h"
#include "tunnel/Deadline.h"

namespace qbm::service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxTunnelsListed = 16;
constexpr std::size_t kMaxSerialNumber = 64;
// Each connection is closed after this many requests, even when every answer allows keep-alive.
constexpr int kRequestsPerConnection = 100;
// Every single read or write gets this limit separately, not the request as a whole.
constexpr auto kIoTimeout = std::chrono::seconds(30);

kernel::Logger logger() { return kernel::getLogger("service"); }

// Only ASCII letters, digits, '-' and '_', with 1 to 64 characters. Anything else is answered like
// an unknown account rather than looked up.
bool isSerialNumber(std::string_view text) {
  if (text.empty() || text.size() > kMaxSerialNumber) return false;
  for (const unsigned char c : text) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

asio::awaitable<void> closeGracefully(std::shared_ptr<TlsStream> stream) {
  {
    // The TLS shutdown gets one second and its error is ignored, so a peer that never answers the
    // close cannot hold the coroutine. The socket is closed afterwards in any case.
    tunnel::Deadline deadline(stream->next_layer(), std::chrono::seconds(1));
    boost::system::error_code ignored;
    co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
  }
  boost::system::error_code ignored;
  stream->next_layer().close(ignored);
}

// After refusing a body, reads (and drops) a bounded amount of what the client still sends, so
// that closing does not reset the connection before the client has read the refusal.
asio::awaitable<void> drainRefusedBody(std::shared_ptr<TlsStream> stream) {
  // Draining stops after 4 MiB, at the first read error or end of stream, or when the deadline
  // made once before the loop ends the reads.
  constexpr std::size_t kMaxDrained = 4 * 1024 * 1024;
  tunnel::Deadline deadline(stream->next_layer(), std::chrono::seconds(2));
  std::vector<char> scratch(64 * 1024);
  std::size_t drained = 0;
  while (drained < kMaxDrained) {
    boost::system::error_code ec;
    drained += co_await stream->async_read_some(asio::buffer(scratch),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

}  // namespace

void addCommandLineOptions(CLI::App& app, ServiceOptions& options) {
  // The announced and minimum client versions both default to this build's public version.
  options.clientVersion = PUBLIC_VERSION;
  options.clientMinimum = PUBLIC_VERSION;
  // Every other option declares needs(data), so CLI refuses any of them without --data.
  auto* data = app.add_option(
      "--data", options.dataDirectory,
      "Turn the service on (accounts, tunnel list, version check) with its keys and state in DIR");
  app.add_option("--database", options.database,
                 "postgresql://... to share the service's state (and keys) between relays; "
                 "default: SQLite in DIR/service.db")
      ->needs(data);
  app.add_option("--client-version", options.clientVersion, "Client version the service announces")
      ->capture_default_str()
      ->needs(data);
  app.add_option("--client-minimum", options.clientMinimum,
                 "Oldest client version the service accepts")
      ->capture_default_str()
      ->needs(data);
  app.add_flag("--client-env", options.printClientEnvironment,
               "Print the environment lines a client needs for this system, then exit")
      ->needs(data);
  app.add_flag("--rotate-service-key", options.rotateServiceKey,
               "Replace the service's signing key (the old one is kept to recognise devices "
               "that still use it), then exit; restart running relays afterwards")
      ->needs(data);
  app.add_option("--smtp", options.smtp,
                 "Send login codes through smtp[s]://[user:password@]host:port (default: append "
                 "them to DIR/outbox.jsonl, for development)")
      ->needs(data);
  app.add_option("--smtp-from", options.smtpFrom, "Sender address of login code mails")
      ->capture_default_str()
      ->needs(data);
  app.add_option("--items", options.itemsDirectory,
                 "Directory of uploaded items (may be a mount that several relays share; "
                 "default: DIR/items)")
      ->needs(data);
  app.add_option("--pull-rate", options.pullRate,
                 "Bytes per second one pull upload's fetch may take (default: unlimited)")
      ->needs(data);
  app.add_option("--push-chunk-size", options.pushChunkSize,
                 "Chunk size in bytes the service names for push uploads (default: by the "
                 "item's size, 4 to 256 MiB)")
      ->check(CLI::PositiveNumber)
      ->needs(data);
  app.add_option("--push-method", options.pushMethod,
                 "Request form the service asks push uploads to use for chunks")
      ->check(CLI::IsMember({"POST", "PUT"}))
      ->capture_default_str()
      ->needs(data);
  app.add_option("--upload-faults", options.uploadFaults,
                 "For tests only: faults the chunk endpoints inject, comma-separated "
                 "<kind>:<index>:<times> with kind 502 (answer 502, store nothing), reset (store, "
                 "then reset the connection) or badsum (store, answer a wrong checksum), for the "
                 "first <times> requests of chunk <index> (from 1)")
      ->needs(data);
  app.add_option("--clock-offset", options.clockOffsetSeconds,
                 "Run the service's clock this many seconds ahead (for tests of expiry)")
      ->needs(data);
}

namespace {

std::unique_ptr<Storage> openStorage(const ServiceOptions& options) {
  // A directory we make is private; one that exists keeps the owner's choice (its key files and
  // database are 0600 in any case).
  if (std::filesystem::create_directories(options.dataDirectory)) {
    std::filesystem::permissions(options.dataDirectory, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  // Without --database, state lives in DIR/service.db. With it, the given PostgreSQL URL is opened
  // and the data directory is still created.
  if (options.database.empty()) {
    return std::make_unique<Storage>(openSqlite(options.dataDirectory / "service.db"));
  }
  return std::make_unique<Storage>(openPostgres(options.database));
}

ServiceKeys openKeys(const ServiceOptions& options, Storage& storage) {
  // Keys follow the state: files in the data directory for SQLite, rows in the shared database
  // otherwise, so relays that share a database share keys.
  return options.database.empty() ? loadOrCreateKeys(options.dataDirectory)
                                  : loadOrCreateKeys(storage);
}

UploadOptions uploadOptions(const ServiceOptions& options) {
  UploadOptions uploads;
  // An empty --items falls back to DIR/items.
  uploads.itemsDirectory = options.itemsDirectory.empty() ? options.dataDirectory / "items"
                                                          : options.itemsDirectory;
  uploads.fetchRate = options.pullRate;
  uploads.push.chunkSize = options.pushChunkSize;
  uploads.push.method = options.pushMethod;
  uploads.push.faults = options.uploadFaults;
  return uploads;
}

std::unique_ptr<Mailer> openMailer(const ServiceOptions& options) {
  if (options.smtp.empty()) return makeOutboxMailer(options.dataDirectory / "outbox.jsonl");
  // Only the scheme is checked here; the rest of the URL is parsed by the SMTP mailer.
  if (!options.smtp.starts_with("smtp://") && !options.smtp.starts_with("smtps://")) {
    throw std::invalid_argument("--smtp expects smtp://host:port or smtps://host:port");
  }
  return makeSmtpMailer(options.smtp, options.smtpFrom);
}

}  // namespace

// Members are initialised in declaration order, and later initialisers use *storage_, keys_,
// verifier_ and *mailer_, so those members must stay declared before the ones that use them. Each
// clock lambda captures this and reads options_.clockOffsetSeconds through now().
Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      storage_(openStorage(options_)),
      keys_(openKeys(options_, *storage_)),
      verifier_(*storage_, [this] { return now(); }),
      mailer_(openMailer(options_)),
      login_(*storage_, keys_, *mailer_, [this] { return now(); }),
      uploads_(*storage_, verifier_, uploadOptions(options_), [this] { return now(); }),
      pool_(options_.workers == 0 ? 1 : options_.workers) {
  logger()->info("Service state in {}", options_.database.empty() ? "SQLite" : "PostgreSQL");
}

Service::~Service() { stop(); }

void Service::rotateServiceKey(const ServiceOptions& options) {
  // The storage is opened even for SQLite, which creates the data directory with its permissions
  // before the key file is rotated there.
  auto storage = openStorage(options);
  if (options.database.empty()) {
    rotateSigningKey(options.dataDirectory);
  } else {
    rotateSigningKey(*storage);
  }
  logger()->info("Service signing key replaced; restart the relays that serve this system");
}

void Service::stop() {
  {
    // stopping_ is set under the heartbeat mutex, so the heartbeat loop cannot miss the notify
    // between its check and its wait.
    std::lock_guard lock(heartbeatMutex_);
    stopping_ = true;
  }
  heartbeatWake_.notify_all();
  // The heartbeat thread calls uploads_.sweep, so it is joined before the uploads are stopped. The
  // pool is joined last, after its pending work can no longer be fed.
  if (heartbeat_.joinable()) heartbeat_.join();
  uploads_.stop();
  pool_.join();
}

std::string Service::clientEnvironment(const std::string& publicDomain,
                                       const std::string& caCertificate) const {
  std::string lines;
  lines += "FILESHARE_TEST=https://" + publicDomain + "\n";
  lines += "QBM_ENDORSEMENT_PUBLIC_KEY=" + keys_.endorsementPublicKey + "\n";
  lines += "BUILTIN_TUNNEL=" + publicDomain + "\n";
  lines += "TUNNEL_TOKEN_SERVER_URL=https://" + publicDomain + "\n";
  // An empty CA path leaves SSL_CERT_FILE out, so the client keeps its default trust.
  if (!caCertificate.empty()) lines += "SSL_CERT_FILE=" + caCertificate + "\n";
  return lines;
}

void Service::setPublicEndpoint(PublicEndpoint endpoint) {
  uploads_.setEndpoint(std::move(endpoint));
}

void Service::startHeartbeat(std::string publicDomain) {
  storage_->heartbeat(publicDomain, now());  // listed before the first client can ask
  // The first heartbeat and sweep run on the calling thread and throw to the caller. Later ones in
  // heartbeatLoop only log their failures.
  uploads_.sweep();
  heartbeat_ = std::thread([this, domain = std::move(publicDomain)] { heartbeatLoop(domain); });
}

void Service::heartbeatLoop(std::string publicDomain) {
  std::unique_lock lock(heartbeatMutex_);
  // wait_for returns true only once stopping_ is set, so every timeout runs one heartbeat and stop
  // ends the loop without waiting out the interval.
  while (!heartbeatWake_.wait_for(lock, options_.heartbeatInterval, [this] { return stopping_; })) {
    // The lock is released during the storage work, so stop can set stopping_ without waiting for
    // a slow heartbeat.
    lock.unlock();
    try {
      storage_->heartbeat(publicDomain, now());
      uploads_.sweep();
    } catch (const std::exception& e) {
      logger()->warn("Heartbeat failed: {}", e.what());
    }
    lock.lock();
  }
}

std::int64_t Service::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         options_.clockOffsetSeconds;
}

HttpResponse Service::handle(const HttpRequest& request) {
  const std::string_view target = request.target();
  // The query is dropped for routing, but target keeps it for the signature check and the size
  // parameter.
  const std::string_view path = target.substr(0, target.find('?'));
  // HEAD is accepted wherever GET is.
  const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
  try {
    // Login and upload routes are tried before the fixed paths. A handler that does not own the
    // path returns an empty optional.
    if (auto answer = login_.handle(request)) return std::move(*answer);
    if (auto answer = uploads_.handle(request)) return std::move(*answer);
    if (path == "/version") {
      if (!get) return jsonFailure(request, http::status::method_not_allowed, "Method not allowed");
      return jsonReply(
          request, http::status::ok,
          Json{{"version", options_.clientVersion}, {"minimum", options_.clientMinimum}});
    }
    if (path == "/api/tunnels") {
      if (!get) return jsonFailure(request, http::status::method_not_allowed, "Method not allowed");
      // The size parameter only has to be an unsigned whole number: an empty value, a sign or
      // trailing text gives 400. Its value does not affect the list.
      if (const auto size = rawQueryValue(target, "size")) {
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(size->data(), size->data() + size->size(), value);
        if (size->empty() || ec != std::errc{} || end != size->data() + size->size()) {
          return jsonFailure(request, http::status::bad_request, "size must be a whole number");
        }
      }
      // A relay counts as live if it sent a heartbeat within the last three intervals, so one or
      // two missed heartbeats do not drop it. At most kMaxTunnelsListed relays are returned.
      const std::int64_t since = now() - 3 * options_.heartbeatInterval.count();
      Json list = Json::array();
      for (const auto& relay : storage_->liveRelays(since, kMaxTunnelsListed)) {
        list.push_back(Json{{"domain", relay.domain}});
      }
      if (list.empty()) {
        return jsonFailure(request, http::status::service_unavailable, "No tunnels available");
      }
      return jsonReply(request, http::status::ok, list);
    }
    if (path == "/api/server/key") {
      if (!get) return jsonFailure(request, http::status::method_not_allowed, "Method not allowed");
      return jsonReply(request, http::status::ok,
                       Json{{"serverPublicKey", keys_.signingPublicKey}});
    }
    if (path.starts_with("/api/user/")) {
      if (!get) return jsonFailure(request, http::status::method_not_allowed, "Method not allowed");
      const std::string_view serial = path.substr(std::string_view("/api/user/").size());
      // An invalid serial number and an unknown account get the same 200 reply with result false,
      // so neither can be told from the other.
      const auto account = isSerialNumber(serial) ? storage_->findAccount(serial) : std::nullopt;
      if (!account) {
        return jsonReply(request, http::status::ok,
                         Json{{"result", false}, {"message", "Unknown account"}});
      }
      // Name and address only: never device keys, sessions or anything else of the account.
      return jsonReply(request, http::status::ok,
                       Json{{"result", true}, {"user", account->name}, {"email", account->email}});
    }
    if (path == "/api/session") {
      // A signed request's own check: which account and device the service sees.
      const std::string authorization = headerValue(request, "Authorization");
      const std::string timestamp = headerValue(request, "X-QBM-Timestamp");
      const std::string signature = headerValue(request, "X-QBM-Signature");
      const std::string method(request.method_string());
      // The full target is passed, and the verifier also tries it without its query.
      const auto outcome =
          verifier_.verify({method, target, request.body(), authorization, timestamp, signature});
      if (const auto* refusal = std::get_if<Refusal>(&outcome)) {
        return jsonFailure(request, static_cast<http::status>(refusal->status), refusal->message);
      }
      const auto& device = std::get<VerifiedDevice>(outcome);
      return jsonReply(request, http::status::ok,
                       Json{{"success", true},
                            {"serialNumber", device.serialNumber},
                            {"deviceId", device.deviceId}});
    }
  } catch (const std::exception& e) {
    logger()->error("{} {} failed: {}", request.method_string(), path, e.what());
    return jsonFailure(request, http::status::internal_server_error, "Internal error");
  }
  // Also reached when no branch matched, including /api/ paths that no handler owns.
  return jsonFailure(request, http::status::not_found, "Not found");
}

asio::awaitable<HttpResponse> Service::handleOnWorker(HttpRequest request) {
  co_return handle(request);
}

asio::awaitable<std::variant<HttpResponse, ItemBody>> Service::openItemOnWorker(
    HttpRequest request) {
  try {
    co_return uploads_.openItemDownload(request);
  } catch (const std::exception& e) {
    logger()->error("Item download failed: {}", e.what());
    co_return jsonFailure(request, http::status::internal_server_error, "Internal error");
  }
}

asio::awaitable<std::variant<HttpResponse, std::unique_ptr<PushRequest>>>
Service::openPushOnWorker(HttpRequest header) {
  try {
    co_return uploads_.openPush(header);
  } catch (const std::exception& e) {
    // The path holds the upload's capability: it stays out of the log.
    logger()->error("Push request failed: {}", e.what());
    co_return jsonFailure(header, http::status::internal_server_error, "Internal error");
  }
}

namespace {

constexpr std::size_t kPushPiece = 512 * 1024;

// consume, finish and the request's destruction all run on the pool, never on the connection's I/O
// thread. An exception counts as a refusal without a refusal response, which receivePush answers
// with 500.
asio::awaitable<bool> consumeOnWorker(PushRequest* request, std::string_view bytes) {
  try {
    co_return request->consume(bytes);
  } catch (const std::exception& e) {
    logger()->error("Push request failed: {}", e.what());
    co_return false;
  }
}

asio::awaitable<std::optional<PushAnswer>> finishOnWorker(PushRequest* request) {
  try {
    co_return request->finish();
  } catch (const std::exception& e) {
    logger()->error("Push request failed: {}", e.what());
    co_return std::nullopt;
  }
}

asio::awaitable<void> dropOnWorker(std::unique_ptr<PushRequest> request) {
  request.reset();  // removes what it received so far
  co_return;
}

}  // namespace

asio::awaitable<std::optional<HttpResponse>> Service::receivePush(
    std::shared_ptr<TlsStream> stream, boost::beast::flat_buffer& buffer,
    http::request_parser<http::empty_body>& head, std::unique_ptr<PushRequest> request) {
  const HttpRequest header(head.get().base());
  // The header parser's state moves into a body parser that writes into caller-supplied memory.
  // Each read then fills the free part of piece directly.
  http::request_parser<http::buffer_body> body(std::move(head));
  body.body_limit(boost::none);  // the request counts what it takes
  std::vector<char> piece(kPushPiece);
  std::optional<HttpResponse> response;
  bool broken = false;
  while (!body.is_done() && !broken) {
    // A piece fills from several reads; the time limit is per read, so a slow sender that keeps
    // sending is not cut off.
    std::size_t n = 0;
    // A piece is handed on only when it is full or the body ended. For a 1.2 MiB chunk (1258291
    // bytes), consume gets 524288, 524288 and then 209715 bytes.
    while (n < piece.size() && !body.is_done()) {
      body.get().body().data = piece.data() + n;
      body.get().body().size = piece.size() - n;
      boost::system::error_code ec;
      {
        tunnel::Deadline deadline(stream->next_layer(), kIoTimeout);
        co_await http::async_read_some(*stream, buffer, body,
                                       asio::redirect_error(asio::use_awaitable, ec));
      }
      // need_buffer only means the piece is full, not a failure.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        broken = true;
        break;
      }
      // The parser shrinks body().size by what it wrote, so the bytes in the piece are its
      // capacity minus what is left.
      n = piece.size() - body.get().body().size;
    }
    // A broken read ends the request without an answer. An empty piece happens only when the body
    // is already done.
    if (broken || n == 0) continue;
    const bool taken = co_await asio::co_spawn(
        pool_, consumeOnWorker(request.get(), std::string_view(piece.data(), n)),
        asio::use_awaitable);
    if (!taken) {
      // A request that returned false without calling refuse (an exception in consume) is answered
      // with 500. Either way the connection closes, because the rest of the body stays unread.
      response = request->refused()
                     ? request->refusal()
                     : jsonFailure(header, http::status::internal_server_error, "Internal error");
      response->keep_alive(false);
      break;
    }
  }
  // finish runs only when the whole body arrived and nothing was refused.
  if (!response && body.is_done()) {
    auto answer = co_await asio::co_spawn(pool_, finishOnWorker(request.get()),
                                          asio::use_awaitable);
    if (!answer) {
      response = jsonFailure(header, http::status::internal_server_error, "Internal error");
    } else if (answer->resetConnection) {
      boost::system::error_code ignored;
      // Linger with a zero timeout makes close reset the connection instead of closing it in
      // order. The response stays empty, so serve stops using this connection.
      stream->next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
      stream->next_layer().close(ignored);
    } else {
      response = std::move(answer->response);
    }
  }
  // The request is always destroyed on the pool, whether it was answered, refused, broken or
  // reset.
  co_await asio::co_spawn(pool_, dropOnWorker(std::move(request)), asio::use_awaitable);
  co_return response;
}

namespace {

// Writes the header of `body`, then its bytes straight from the item's file.
asio::awaitable<bool> writeItemBody(std::shared_ptr<TlsStream> stream, ItemBody body) {
  boost::system::error_code ec;
  http::response_serializer<http::empty_body> serializer(body.head);
  {
    tunnel::Deadline deadline(stream->next_layer(), kIoTimeout);
    co_await http::async_write_header(*stream, serializer,
                                      asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return false;
  // The buffer is at most 1 MiB and never larger than the range. A zero-length range leaves it
  // empty and the loop never runs.
  std::vector<char> buffer(std::min<std::uint64_t>(body.length, 1024 * 1024));
  std::uint64_t offset = body.offset;
  // Without an open file only the header is written, with no body bytes.
  std::uint64_t left = body.file ? body.length : 0;
  while (left > 0) {
    const ssize_t n = ::pread(body.file.get(), buffer.data(),
                              static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())),
                              static_cast<off_t>(offset));
    if (n <= 0) {
      // An interrupted read is retried at the same offset. End of file or any other error stops
      // the answer.
      if (n < 0 && errno == EINTR) continue;
      co_return false;  // the file shrank: cut the answer short rather than pad it
    }
    tunnel::Deadline deadline(stream->next_layer(), kIoTimeout);
    co_await asio::async_write(*stream, asio::buffer(buffer.data(), static_cast<std::size_t>(n)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  // The caller keeps the connection only when the answer allowed keep-alive.
  co_return body.head.keep_alive();
}

}  // namespace

asio::awaitable<void> Service::serve(std::shared_ptr<TlsStream> stream, Fallback fallback) {
  boost::beast::flat_buffer buffer;
  for (int served = 0; served < kRequestsPerConnection; ++served) {
    // The header first: a body that is too large is refused before any of it is read.
    http::request_parser<http::empty_body> head;
    // A header over 16 KiB fails the read and ends the connection without an answer.
    head.header_limit(16 * 1024);
    head.body_limit(boost::none);  // the size is judged below, with a JSON answer
    boost::system::error_code ec;
    {
      tunnel::Deadline deadline(stream->next_layer(), kIoTimeout);
      co_await http::async_read_header(*stream, buffer, head,
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) break;
    std::optional<HttpResponse> response;
    bool drain = false;  // the refused request's body was not read
    const auto announced = head.content_length();
    const HttpRequest header(head.get().base());
    // Push requests are recognised from the header alone, so their body never passes through the
    // kMaxJsonBody limit.
    if (Uploads::isPushRequest(header)) {
      auto opened =
          co_await asio::co_spawn(pool_, openPushOnWorker(header), asio::use_awaitable);
      if (auto* refused = std::get_if<HttpResponse>(&opened)) {
        response = std::move(*refused);
        // A refused push with a body still on the wire is closed after the answer and drained. A
        // bodiless one keeps the connection.
        drain = head.chunked() || (announced && *announced > 0);
        if (drain) response->keep_alive(false);
      } else {
        response = co_await receivePush(
            stream, buffer, head, std::move(std::get<std::unique_ptr<PushRequest>>(opened)));
        // No response means the body read broke or the connection was reset, so nothing can be
        // written.
        if (!response) break;  // broken or reset: nothing more to say on this connection
        // A refusal is sent with keep-alive off because the rest of the body was not read, and
        // that same flag asks for a drain.
        drain = !response->keep_alive();
      }
    } else if (announced && *announced > kMaxJsonBody) {
      response = jsonFailure(head.get(), http::status::payload_too_large, "Request body too large");
      response->keep_alive(false);
    } else {
      http::request_parser<http::string_body> full(std::move(head));
      full.body_limit(kMaxJsonBody);
      {
        tunnel::Deadline deadline(stream->next_layer(), kIoTimeout);
        co_await http::async_read(*stream, buffer, full,
                                  asio::redirect_error(asio::use_awaitable, ec));
      }
      // The body limit failed partway, so the rest of the body is unread. The 413 closes the
      // connection and is followed by a drain.
      if (ec == http::error::body_limit) {
        response =
            jsonFailure(full.get(), http::status::payload_too_large, "Request body too large");
        response->keep_alive(false);
      } else if (ec) {
        break;
      } else {
        HttpRequest request = full.release();
        const bool itemDownload = Uploads::isItemDownload(request);
        if (itemDownload) {
          auto answer = co_await asio::co_spawn(pool_, openItemOnWorker(std::move(request)),
                                                asio::use_awaitable);
          if (auto* body = std::get_if<ItemBody>(&answer)) {
            // A write failure or an answer without keep-alive ends the connection. Otherwise the
            // next request is read, because the answer was already written here.
            if (!co_await writeItemBody(stream, std::move(*body))) break;
            continue;
          }
          response = std::move(std::get<HttpResponse>(answer));
        } else {
          // The fallback gets the request first, on this coroutine. Only its 404 or 405 passes the
          // request on to handle on the pool, and item downloads never reach handle.
          response = fallback(request);
        }
        if (!itemDownload &&
            (response->result() == http::status::not_found ||
             response->result() == http::status::method_not_allowed)) {
          response = co_await asio::co_spawn(pool_, handleOnWorker(std::move(request)),
                                             asio::use_awaitable);
        }
      }
    }
    const bool keepAlive = response->keep_alive();
    {
      tunnel::Deadline deadline(stream->next_layer(), kIoTimeout);
      co_await http::async_write(*stream, *response, asio::redirect_error(asio::use_awaitable, ec));
    }
    // Draining follows only a successful write, so the client can read the refusal before the
    // socket closes.
    if (!ec && (drain || response->result() == http::status::payload_too_large)) {
      co_await drainRefusedBody(stream);
    }
    if (ec || !keepAlive) break;
  }
  // Every way out of the loop (error, no keep-alive, the request limit) ends in the same bounded
  // TLS close.
  co_await closeGracefully(stream);
}

}  // namespace qbm::service
