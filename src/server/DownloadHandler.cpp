// DownloadHandler: the connection loop, the dispatch of each request to its route,
// and the assembly of answers. The routes live in DownloadHandlerItem.cpp (the shared item),
// DownloadHandlerPages.cpp (page, scripts, status, client log, static files) and
// DownloadHandlerEngines.cpp (signalling and encryption).
#include "server/DownloadHandler.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>

#include "kernel/BoundedJson.h"
#include "kernel/Version.h"
#include "server/HandlerInternals.h"
#include "server/ReaderItem.h"
#include "server/Server.h"
#include "server/SignInPage.h"
#include "server/Socket.h"
#include "settings/Constants.h"

namespace qbm::server {
namespace http = boost::beast::http;

const kernel::Logger& handler::log() {
  static const kernel::Logger logger = kernel::getLogger("Server.Handler");
  return logger;
}

namespace {

using handler::log;

// The shared item could not be opened while a header block was built: the request ends
// without an answer and the error goes to the server's error hook.
class ItemUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::uint64_t kMaxBodyBytes = 4 * 1024 * 1024;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    default:
      return "Unknown";
  }
}

// A random UUID (version 4) drawn once per process; every response carries it.
const std::string& processETag() {
  static const std::string etag = [] {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
      throw std::runtime_error("no random source for the ETag");
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return std::string(text);
  }();
  return etag;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string(it->value());
}

DownloadHandler::DownloadHandler(Server& server) : server_(server) {
  getPathMap = {
      {"/download", &DownloadHandler::_handleDownload},
      {"/static/index.html", &DownloadHandler::_handleStaticIndex},
      {"/static/js/ProgressServiceWorker.js", &DownloadHandler::_handleProgressServiceWorker},
      {"/static/js/E2EE.js", &DownloadHandler::_handleE2EEScript},
      {"/offer", &DownloadHandler::_handleWebRTCOffer},
      {"/candidate", &DownloadHandler::_handleWebRTCCandidatePolling},
      {"/e2ee/manifest", &DownloadHandler::_handleE2EEManifest},
      {"/e2ee/tags", &DownloadHandler::_handleE2EETags},
      {"/status", &DownloadHandler::_handleStatus},
      {"/", &DownloadHandler::_handleRedirect},
      {"", &DownloadHandler::_handleRedirect},
  };
  headPathMap = {
      {"/download", &DownloadHandler::_handleDownloadHead},
      {"/static/index.html",
       [](DownloadHandler& h, const QueryArgs&) {
         h.serveStaticFile("/static/index.html", false);
       }},
      {"/", &DownloadHandler::_handleHeadRedirect},
      {"", &DownloadHandler::_handleHeadRedirect},
      {"/offer", &DownloadHandler::_handleForbiddenHead},
      {"/answer", &DownloadHandler::_handleForbiddenHead},
      {"/candidate", &DownloadHandler::_handleForbiddenHead},
      {"/complete", &DownloadHandler::_handleForbiddenHead},
      // Listed here so that, like the item and the signalling routes, the key exchange and its
      // metadata answer only under the share identifier.
      {"/e2ee/manifest", &DownloadHandler::_handleForbiddenHead},
      {"/e2ee/tags", &DownloadHandler::_handleForbiddenHead},
      {"/e2ee/init", &DownloadHandler::_handleForbiddenHead},
  };
  postPathMap = {
      {"/answer", &DownloadHandler::_handleWebRTCAnswer},
      {"/candidate", &DownloadHandler::_handleWebRTCCandidate},
      {"/complete", &DownloadHandler::_handleWebRTCComplete},
      {"/e2ee/init", &DownloadHandler::_handleE2EEInit},
  };
  keepAlivePaths = {"/status", "/e2ee/manifest", "/e2ee/tags", "/e2ee/init"};
  if (server_.settings().pageSwitches.clientLogToServer) {
    postPathMap.emplace("/debug/log", &DownloadHandler::_handleDebugLog);
  }
}

std::unique_ptr<DownloadHandler> makeDownloadHandler(Server& server) {
  return std::make_unique<DownloadHandler>(server);
}

// --- connection and dispatch -------------------------------------------------------------

void DownloadHandler::handleConnection(Socket& socket, const std::string& peer) {
  socket_ = &socket;
  // Attempts and peers are counted per address, whatever source port each connection uses.
  clientAddress_ = peer.substr(0, peer.rfind(':'));
  boost::beast::flat_buffer buffer;
  const auto headTimeout = server_.settings().requestHeadTimeout;
  const auto keptIdleTimeout = std::min(headTimeout, server_.settings().keepAliveIdleTimeout);
  bool keptAlive = false;  // the last answer was a small one that kept the connection open
  for (;;) {
    request_ = Request{};
    rangeHeaderPresent_ = false;
    itemTag_.reset();
    keepOpen_ = false;
    keepAlive_ = false;
    headersSent_ = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(kMaxBodyBytes);
    socket.setReadDeadline(std::chrono::steady_clock::now() +
                           (keptAlive ? keptIdleTimeout : headTimeout));
    boost::system::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream) return;  // the client left without a request
    if (ec == boost::asio::error::timed_out) {
      if (keptAlive) {
        log()->debug("Kept connection from {} idle; closing", peer);
      } else {
        log()->debug("No complete request head from {} in time; closing", peer);
      }
      return;
    }
    if (ec) {
      log()->debug("Unreadable request from {}: {}", peer, ec.message());
      try {
        sendError(400, "Bad request syntax");
      } catch (...) {
        server_.handle_error(std::current_exception(), peer);
      }
      return;
    }
    if (!parser.is_done()) {
      // The body is read before answering so a connection kept open after a challenge starts
      // its next request at a message boundary.
      socket.setReadDeadline(std::chrono::steady_clock::now() + headTimeout);
      http::read(socket, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        try {
          sendError(413, "Request body too large");
        } catch (...) {
          server_.handle_error(std::current_exception(), peer);
        }
        return;
      }
      if (ec) {
        log()->debug("Request body from {} not received: {}", peer, ec.message());
        return;
      }
    }
    http::request<http::string_body> msg = parser.release();
    request_.clientKeepsAlive = msg.version() == 11 && msg.keep_alive();
    request_.method = std::string(msg.method_string());
    request_.target = std::string(msg.target());
    request_.headers = std::move(msg.base());
    request_.body = std::move(msg.body());

    bool again = false;
    try {
      again = handleOneRequest();
    } catch (...) {
      server_.handle_error(std::current_exception(), peer);
      return;
    }
    if (!again) return;
    keptAlive = keepAlive_;
  }
}

bool DownloadHandler::handleOneRequest() {
  const std::string& m = request_.method;
  if (m != "GET" && m != "HEAD" && m != "POST") {
    sendError(501, "Unsupported method ('" + m + "')");
    return false;
  }
  ++requestsRead_;
  if (!handleAuthentication()) return keepOpen_;
  dispatch();
  return keepAlive_;
}

void DownloadHandler::dispatch() {
  const std::string& target = request_.target;
  auto q = target.find('?');
  std::string rawPath = target.substr(0, q);
  std::string queryText = q == std::string::npos ? std::string() : target.substr(q + 1);

  // Paths with a HEAD operation are reachable only under the share identifier.
  if (rawPath != "/static/index.html" && headPathMap.count(rawPath) != 0) {
    sendEmpty(403);
    return;
  }
  std::string path = rawPath;
  const std::string prefix = "/" + server_.uid();
  if (path.compare(0, prefix.size(), prefix) == 0) path.erase(0, prefix.size());
  request_.path = path;
  request_.query = parseQuery(queryText);

  const std::string& m = request_.method;
  // Decided before the route runs, since its header block says whether the connection stays;
  // an error answer takes it back.
  keepAlive_ = request_.clientKeepsAlive && (m == "GET" || m == "POST") &&
               keepAlivePaths.count(path) != 0 &&
               requestsRead_ < server_.settings().keepAliveMaxRequests;
  if (m == "GET") {
    if (auto value = request_.header("Range")) {
      rangeHeaderPresent_ = true;
      RangeParse parsed = parseByteRange(*value);
      if (parsed.malformed) log()->info("Invalid byte range {}", headerSafe(*value));
      request_.range = parsed.range;
    }
  }

  auto runGuarded = [this](const auto& operation) {
    try {
      operation();
    } catch (const ItemUnavailableError&) {
      throw;
    } catch (const std::exception& e) {
      if (headersSent_) throw;
      sendError(500, e.what());
    }
  };

  if (m == "GET") {
    auto it = getPathMap.find(path);
    if (it != getPathMap.end()) {
      runGuarded([&] { it->second(*this, request_.query); });
    } else {
      runGuarded([&] { serveStaticFile(path, true); });
    }
  } else if (m == "HEAD") {
    const GetOperation* op = nullptr;
    if (auto h = headPathMap.find(path); h != headPathMap.end()) {
      op = &h->second;
    } else if (auto g = getPathMap.find(path); g != getPathMap.end()) {
      op = &g->second;
    }
    if (op != nullptr) {
      runGuarded([&] { (*op)(*this, request_.query); });
    } else {
      runGuarded([&] { serveStaticFile(path, false); });
    }
  } else {
    // A body that is not JSON ends the request without an answer (the error hook logs it).
    nlohmann::json body =
        request_.body.empty() ? nlohmann::json::object() : kernel::parseBoundedJson(request_.body);
    auto it = postPathMap.find(path);
    if (it == postPathMap.end()) {
      _handle404();
      return;
    }
    runGuarded([&] { it->second(*this, body); });
  }
}

void DownloadHandler::_handleRedirect(const QueryArgs& args) {
  auto ua = request_.header("User-Agent");
  bool item = !ua || ua->find("Mozilla") == std::string::npos ||
              ua->find("WindowsPowerShell") != std::string::npos;
  std::string target = item ? "/download" : "/static/index.html";
  request_.path = target;
  auto& table = request_.method == "HEAD" ? headPathMap : getPathMap;
  auto it = table.find(target);
  if (it == table.end()) {
    sendError(500, "Redirect handler not found");
    return;
  }
  it->second(*this, args);
}

void DownloadHandler::_handleHeadRedirect(const QueryArgs& args) { _handleRedirect(args); }

void DownloadHandler::_handleForbiddenHead(const QueryArgs& /*args*/) { sendEmpty(403); }

// --- answers -------------------------------------------------------------------------------

// Answers are written as text rather than built as Beast messages: receivers rely on the exact
// header block (the Date first, the common headers last in a fixed order, names spelled as
// written here), a HEAD answer announces the length of the GET's body without sending it, and
// the item's body follows the block by sendfile(2) or chunk by chunk as it is sealed.
void DownloadHandler::sendResponse(int status) {
  pending_ = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  sendHeader("Date", localTimeText(std::chrono::system_clock::now()));
}

void DownloadHandler::sendHeader(std::string_view name, std::string_view value) {
  pending_.append(headerSafe(name)).append(": ").append(headerSafe(value)).append("\r\n");
}

std::string DownloadHandler::commonHeaders() const {
  FileInfo info = getFileInfo(true);
  std::string mode = server_.enableWebRTC() ? "P2P" : "HTTP";
  if (server_.e2eeEnabled()) mode += "+E2EE";
  const std::string version = PUBLIC_VERSION;
  std::string out;
  auto add = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(headerSafe(value)).append("\r\n");
  };
  add("Server", "QBM Server/" + version);
  add("Last-Modified", localTimeText(std::chrono::system_clock::now()));
  add("Accept-Ranges", info.item->supportsRange() ? "bytes" : "none");
  add("ETag", itemTag_.value_or(processETag()));
  add("QBM-Server", version);
  if (mayNameItem()) {
    add("QBM-FileName", info.name);
    add("QBM-FileSize", std::to_string(info.size));
  }
  add("QBM-Mode", mode);
  return out;
}

void DownloadHandler::endHeaders() {
  if (!keepOpen_ && !keepAlive_) sendHeader("Connection", "close");
  pending_ += commonHeaders();
  pending_ += "\r\n";
  if (socket_ != nullptr) socket_->writeAll(pending_);
  pending_.clear();
  headersSent_ = true;
}

void DownloadHandler::writeBody(std::span<const std::byte> data) {
  if (request_.method == "HEAD" || socket_ == nullptr) return;
  socket_->writeAll(data);
}

void DownloadHandler::writeBody(std::string_view data) {
  writeBody(std::as_bytes(std::span<const char>(data.data(), data.size())));
}

void DownloadHandler::sendEmpty(int status, const ExtraHeaders& extra) {
  sendResponse(status);
  for (const auto& [name, value] : extra) sendHeader(name, value);
  // A 204 is bodiless by definition and carries no length.
  if (status != 204) sendHeader("Content-Length", "0");
  endHeaders();
}

void DownloadHandler::sendRangeNotSatisfiable(std::uint64_t length) {
  sendEmpty(416, {{"Content-Range", "bytes */" + std::to_string(length)}});
}

void DownloadHandler::sendBytes(std::string_view payload, std::string_view ctype) {
  sendResponse(200);
  sendHeader("Content-Type", ctype);
  sendHeader("Content-Length", std::to_string(payload.size()));
  endHeaders();
  writeBody(payload);
}

void DownloadHandler::_handle404(std::string_view message) {
  if (!message.empty()) log()->debug("{}", message);
  sendResponse(404);
  sendHeader("Content-Type", "text/html");
  sendHeader("Content-Length", "3");
  endHeaders();
  writeBody(std::string_view("404"));
}

void DownloadHandler::sendError(int status, std::string_view message) {
  std::string text = message.empty() ? reasonPhrase(status) : std::string(message);
  std::string body =
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error "
      "response</title></head>\n<body>\n<h1>Error response</h1>\n<p>Error code: " +
      std::to_string(status) + "</p>\n<p>Message: " + escapeHtml(text) + "</p>\n</body>\n</html>\n";
  keepOpen_ = false;
  keepAlive_ = false;
  sendResponse(status);
  sendHeader("Content-Type", "text/html;charset=utf-8");
  sendHeader("Content-Length", std::to_string(body.size()));
  endHeaders();
  writeBody(body);
}

bool DownloadHandler::isPageLoad() const {
  return request_.header("Sec-Fetch-Dest").value_or("") == "document";
}

void DownloadHandler::sendAuthChallenge() {
  static constexpr std::string_view kBody =
      "<h1>401 Unauthorized</h1><p>Authentication required to access this resource.</p>";
  keepOpen_ = true;
  // A browser opening the link gets a page with one password field instead of its own dialog
  // (which asks for a user name the recipient does not know), and so does the page's sign-in
  // request once it has carried credentials that failed. Every other client, and the sign-in
  // request's first try (the browser sends the credentials only when challenged), gets the
  // Basic challenge. Browsers send Sec-Fetch-Dest themselves; scripts cannot set it.
  const bool signIn = request_.target.find(SIGN_IN_MARKER) != std::string::npos;
  const bool credentialsGiven = request_.header("Authorization").has_value();
  if (isPageLoad() || (signIn && credentialsGiven)) {
    const SignInPage page = signInPage(settings::DEFAULT_AUTH_USER_NAME, credentialsGiven);
    sendResponse(401);
    // Not "Basic": that scheme makes the browser show its own dialog over the page.
    sendHeader("WWW-Authenticate", std::string("QbmPassword realm=\"") + REALM + "\"");
    sendHeader("Content-type", "text/html; charset=utf-8");
    sendHeader("Content-Security-Policy", page.contentSecurityPolicy);
    sendHeader("Cache-Control", "no-store");
    sendHeader("Content-Length", std::to_string(page.html.size()));
    endHeaders();
    writeBody(page.html);
    return;
  }
  sendResponse(401);
  sendHeader("WWW-Authenticate", std::string("Basic realm=\"") + REALM + "\"");
  sendHeader("Content-type", "text/html; charset=utf-8");
  sendHeader("Content-Length", std::to_string(kBody.size()));
  endHeaders();
  writeBody(kBody);
}

void DownloadHandler::sendTooManyAttempts(std::chrono::milliseconds retryAfter) {
  static constexpr std::string_view kBody =
      "<h1>429 Too Many Requests</h1><p>Too many failed sign-in attempts; try again later.</p>";
  keepOpen_ = false;
  keepAlive_ = false;
  sendResponse(429);
  sendHeader("Retry-After", std::to_string((retryAfter.count() + 999) / 1000));
  sendHeader("Content-type", "text/html; charset=utf-8");
  sendHeader("Content-Length", std::to_string(kBody.size()));
  endHeaders();
  writeBody(kBody);
}

AuthThrottle* DownloadHandler::authThrottle() { return &server_.authThrottle(); }

std::string DownloadHandler::clientAddress() const { return clientAddress_; }

std::optional<std::string> DownloadHandler::authorizationHeader() const {
  return request_.header("Authorization");
}
const std::optional<std::string>& DownloadHandler::expectedAuthUser() const {
  return server_.authUser();
}
const std::optional<std::string>& DownloadHandler::expectedAuthPassword() const {
  return server_.authPassword();
}

DownloadHandler::FileInfo DownloadHandler::getFileInfo(bool quoteName) const {
  FileInfo info;
  try {
    const auto& opener = server_.settings().openItem;
    info.item = opener ? opener(server_.itemPath()) : openWithReader(server_.itemPath());
  } catch (const std::exception& e) {
    throw ItemUnavailableError(std::string("Shared item unavailable: ") + e.what());
  }
  std::string name = info.item->contentName();
  info.name = quoteName ? percentEncode(name) : name;
  info.size = info.item->size().value_or(0);
  info.contentType = info.item->contentType();
  return info;
}

EncryptionEngine* DownloadHandler::activeEncryption() {
  return server_.e2eeEnabled() ? server_.encryptionEngine() : nullptr;
}

std::string DownloadHandler::clientBrowser() const {
  return detectBrowser(request_.header("User-Agent").value_or(""));
}

void DownloadHandler::sendJson(const nlohmann::ordered_json& payload) {
  const std::string text =
      payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  sendResponse(200);
  sendHeader("Content-Type", "application/json");
  sendHeader("Content-Length", std::to_string(text.size()));
  endHeaders();
  writeBody(text);
}

}  // namespace qbm::server
