#include "server/DownloadHandler.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "kernel/BoundedJson.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "kernel/Version.h"
#include "reader/FileDescriptor.h"
#include "reader/SourceReader.h"
#include "server/ReaderItem.h"
#include "server/Server.h"
#include "server/Socket.h"
#include "server/StaticFiles.h"

namespace qbm::server {
namespace http = boost::beast::http;

namespace {

const kernel::Logger& log() {
  static const kernel::Logger logger = kernel::getLogger("Server.Handler");
  return logger;
}

// The shared item could not be opened while a header block was built: the request ends
// without an answer and the error goes to the server's error hook.
// The shared file ended before the length its answer announced: it was truncated or replaced
// while being sent.
class ItemChangedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ItemUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::uint64_t kMaxBodyBytes = 4 * 1024 * 1024;
// sendfile(2) moves this much per call; progress is updated after each call.
constexpr std::uint64_t kSendfileSlice = 2 * 1024 * 1024;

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

bool isConnectionErrno(int code) {
  switch (code) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ECONNREFUSED:
    case ENOTCONN:
    case ESHUTDOWN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETRESET:
      return true;
    default:
      return false;
  }
}

bool envIsTrue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "True";
}

std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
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
  if (envIsTrue("JS_LOG_TO_SERVER_DEBUG")) {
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
  for (;;) {
    request_ = Request{};
    rangeHeaderPresent_ = false;
    itemTag_.reset();
    keepOpen_ = false;
    headersSent_ = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(kMaxBodyBytes);
    socket.setReadDeadline(std::chrono::steady_clock::now() + headTimeout);
    boost::system::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream) return;  // the client left without a request
    if (ec == boost::asio::error::timed_out) {
      log()->debug("No complete request head from {} in time; closing", peer);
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
  }
}

bool DownloadHandler::handleOneRequest() {
  const std::string& m = request_.method;
  if (m != "GET" && m != "HEAD" && m != "POST") {
    sendError(501, "Unsupported method ('" + m + "')");
    return false;
  }
  if (!handleAuthentication()) return keepOpen_;
  dispatch();
  return false;
}

void DownloadHandler::dispatch() {
  const std::string& target = request_.target;
  auto q = target.find('?');
  std::string rawPath = target.substr(0, q);
  std::string queryText = q == std::string::npos ? std::string() : target.substr(q + 1);

  // Paths with a HEAD operation are reachable only under the share identifier.
  if (rawPath != "/static/index.html" && headPathMap.count(rawPath) != 0) {
    sendResponse(403);
    sendHeader("Content-Length", "0");
    endHeaders();
    return;
  }
  std::string path = rawPath;
  const std::string prefix = "/" + server_.uid();
  if (path.compare(0, prefix.size(), prefix) == 0) path.erase(0, prefix.size());
  request_.path = path;
  request_.query = parseQuery(queryText);

  const std::string& m = request_.method;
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

// --- response assembly ---------------------------------------------------------------------

void DownloadHandler::sendResponse(int status) {
  pending_ = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  sendHeader("Date", localTimeText(std::chrono::system_clock::now()));
}

void DownloadHandler::sendHeader(std::string_view name, std::string_view value) {
  pending_.append(headerSafe(name)).append(": ").append(headerSafe(value)).append("\r\n");
}

std::string DownloadHandler::commonHeaders() const {
  FileInfo info = _getFileInfo(true);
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
  add("QBM-FileName", info.name);
  add("QBM-FileSize", std::to_string(info.size));
  add("QBM-Mode", mode);
  return out;
}

void DownloadHandler::endHeaders() {
  if (!keepOpen_) sendHeader("Connection", "close");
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

void DownloadHandler::_sendBytes(std::string_view payload, std::string_view ctype) {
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
  sendResponse(status);
  sendHeader("Content-Type", "text/html;charset=utf-8");
  sendHeader("Content-Length", std::to_string(body.size()));
  endHeaders();
  writeBody(body);
}

void DownloadHandler::sendAuthChallenge() {
  static constexpr std::string_view kBody =
      "<h1>401 Unauthorized</h1><p>Authentication required to access this resource.</p>";
  keepOpen_ = true;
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

DownloadHandler::FileInfo DownloadHandler::_getFileInfo(bool quoteName) const {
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

std::string DownloadHandler::_detectBrowser() const {
  return detectBrowser(request_.header("User-Agent").value_or(""));
}

// --- the item --------------------------------------------------------------------------------

void DownloadHandler::_handleStartDownloadActions(std::uint64_t /*size*/) {
  server_.print("[" + localTimeText(std::chrono::system_clock::now()) + "] Downloading by user");
}

void DownloadHandler::_handlePostDownloadActions(std::uint64_t size) {
  server_.print(
      "File sending is complete. Please wait for the recipient to finish downloading before you "
      "close the application.\n");
  if (E2EEManager* e2ee = server_.e2eeEnabled() ? server_.e2eeManager() : nullptr) {
    server_.awaitFinalTagsBeforeLimit((size + e2ee->chunkSize() - 1) / e2ee->chunkSize());
  }
  server_.doAfterDownload();
}

void DownloadHandler::_handleDownloadExceptionActions(std::exception_ptr error) {
  auto connectionLost = [this] { server_.print("\nConnection disconnected, wait retrying.\n"); };
  auto ioFailed = [this] { server_.print("\nUser closes the connection, please try again.\n"); };
  try {
    std::rethrow_exception(error);
  } catch (const FolderChangedException& e) {
    server_.print(std::string("\n⚠️  TRANSFER ABORTED: ") + e.what());
    server_.print("The shared folder contents changed during the transfer.");
    server_.print("Please ensure the folder contents remain stable and try sharing again.\n");
    nlohmann::ordered_json record;
    record["type"] = "folder_changed";
    record["detail"] = e.what();
    if (auto* at = dynamic_cast<const reader::FolderChangedAt*>(&e)) {
      record["filePath"] = at->filePath();
    } else {
      record["filePath"] = nullptr;
    }
    record["exceptionClass"] = FolderChangedException::kClassName;
    server_.setLastError(std::move(record));
  } catch (const ItemChangedError& e) {
    server_.print(std::string("\n⚠️  TRANSFER ABORTED: ") + e.what());
    server_.print("Please keep the shared file unchanged while it is downloaded.\n");
    nlohmann::ordered_json record;
    record["type"] = "item_changed";
    record["detail"] = e.what();
    record["filePath"] = nullptr;
    record["exceptionClass"] = "QbmError";
    server_.setLastError(std::move(record));
  } catch (const ConnectionError&) {
    connectionLost();
  } catch (const std::system_error& e) {
    if (e.code().category() == std::generic_category() ||
        e.code().category() == std::system_category()) {
      if (isConnectionErrno(e.code().value())) {
        connectionLost();
        return;
      }
    }
    ioFailed();
  } catch (const std::exception& e) {
    log()->debug("Download ended by {}", e.what());
  } catch (...) {
    log()->debug("Download ended by an unknown error");
  }
}

void DownloadHandler::_handleDownload(const QueryArgs& /*args*/) {
  FileInfo info = _getFileInfo(false);
  const std::uint64_t size = info.size;
  try {
    _handleStartDownloadActions(size);
  } catch (const PermissionDeniedError&) {
    sendResponse(403);
    sendHeader("Content-Length", "0");
    endHeaders();
    return;
  }
  try {
    std::uint64_t first = 0;
    std::uint64_t end = size;  // exclusive
    const bool bounded = info.item->size().has_value();
    itemTag_ = info.item->contentTag();
    if (rangeHeaderPresent_ && !ifRangeHolds()) {
      // The client's bytes are of another item (or of one we cannot identify): the whole body.
      log()->info("If-Range does not match the item: answering with the whole item");
      rangeHeaderPresent_ = false;
    }
    if (rangeHeaderPresent_) {
      if (!info.item->supportsRange() || !request_.range || request_.range->first >= size) {
        sendResponse(416);
        sendHeader("Content-Range", "bytes */" + std::to_string(size));
        sendHeader("Content-Length", "0");
        endHeaders();
        return;
      }
      first = request_.range->first;
      std::uint64_t last = std::min(request_.range->last.value_or(size - 1), size - 1);
      end = last + 1;
      sendResponse(206);
      sendHeader("Content-Length", std::to_string(end - first));
      sendHeader("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                      "/" + std::to_string(size));
    } else {
      sendResponse(200);
      if (size > 0) sendHeader("Content-Length", std::to_string(size));
    }
    sendHeader("Content-type", info.contentType);
    sendHeader("Content-Disposition", "attachment; filename=" + percentEncode(info.name));
    endHeaders();
    streamItem(info, first, end, bounded);
    // Counted only once the peer has taken the last byte: a recipient that aborts while bytes
    // are still queued here has not received the item.
    if (socket_ != nullptr) {
      socket_->waitUntilDelivered();
      socket_->markDelivered();
    }
    _handlePostDownloadActions(size);
  } catch (const FolderChangedException&) {
    _handleDownloadExceptionActions(std::current_exception());
  } catch (const ItemChangedError&) {
    _handleDownloadExceptionActions(std::current_exception());
  } catch (const ConnectionError&) {
    _handleDownloadExceptionActions(std::current_exception());
  } catch (const std::system_error&) {
    _handleDownloadExceptionActions(std::current_exception());
  }
}

void DownloadHandler::streamItem(FileInfo& info, std::uint64_t first, std::uint64_t end,
                                 bool bounded) {
  const auto& settings = server_.settings();
  std::unique_ptr<DownloadProgress> progress;
  if (settings.progress) progress = settings.progress(info.size, settings.cliMode);
  std::uint64_t written = first;
  auto shortBody = [&] {
    return ItemChangedError("The shared file changed while it was sent: it ended after " +
                            std::to_string(written) + " of " + std::to_string(end) + " bytes");
  };
  E2EEManager* e2ee = server_.e2eeEnabled() ? server_.e2eeManager() : nullptr;
  auto plainPath = info.item->plainFilePath();

  if (e2ee == nullptr && plainPath && bounded && socket_ != nullptr && request_.method != "HEAD") {
    // Zero-copy path: the kernel moves the file's pages to the socket.
    const kernel::UniqueFd file = reader::openForReading(*plainPath);
    std::int64_t offset = static_cast<std::int64_t>(first);
    while (written < end) {
      std::uint64_t n =
          socket_->sendFile(file.get(), &offset, std::min(end - written, kSendfileSlice));
      if (n == 0) throw shortBody();  // the file shrank after its size was announced
      written += n;
      if (progress) progress->update(written, false);
    }
  } else {
    const std::uint64_t blockSize = e2ee != nullptr ? e2ee->chunkSize() : settings.chunkSize;
    // An encrypted body is sealed from the chunk boundary at or below `first` and its leading
    // bytes dropped, so every byte goes out exactly as in the aligned body: a chunk's nonce
    // never seals anything but that chunk (or, at a range end, a prefix of it, whose tag is
    // discarded).
    const std::uint64_t sealFrom = e2ee != nullptr ? first - first % blockSize : first;
    std::uint64_t skip = first - sealFrom;
    std::unique_ptr<ChunkEncryptor> encryptor;
    if (e2ee != nullptr) {
      encryptor = e2ee->createEncryptor(info.name, info.size, sealFrom / blockSize, true);
    }
    if (!bounded || written < end) {
      auto cursor = info.item->iterChunks(blockSize, sealFrom);
      std::uint64_t position = sealFrom;  // of the next block in the item
      for (;;) {
        std::span<const std::byte> block = cursor->next();
        if (block.empty()) break;
        if (bounded && position + block.size() > end) block = block.first(end - position);
        position += block.size();
        if (encryptor) {
          const std::vector<std::byte> sealed = encryptor->encryptChunk(block);
          const std::size_t dropped =
              static_cast<std::size_t>(std::min<std::uint64_t>(skip, sealed.size()));
          skip -= dropped;
          writeBody(std::span<const std::byte>(sealed).subspan(dropped));
        } else {
          writeBody(block);
        }
        written = std::max(written, position);
        if (progress) progress->update(written, false);
        if (bounded && written >= end) break;
      }
    }
    if (bounded && written < end) throw shortBody();
  }
  if (progress) progress->update(written, true);
}

bool DownloadHandler::ifRangeHolds() const {
  const auto condition = request_.header("If-Range");
  if (!condition) return true;
  // Only a strong tag identifies the bytes; a date (or a weak tag) never does here.
  return itemTag_ && *condition == *itemTag_;
}

void DownloadHandler::_handleDownloadHead(const QueryArgs& /*args*/) {
  FileInfo info = _getFileInfo(false);
  itemTag_ = info.item->contentTag();
  sendResponse(200);
  // An unknown length (a folder deflated while sent) is not announced as 0.
  if (info.item->size()) sendHeader("Content-Length", std::to_string(info.size));
  sendHeader("Content-type", info.contentType);
  sendHeader("Content-Disposition", "attachment; filename=" + percentEncode(info.name));
  endHeaders();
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

void DownloadHandler::_handleForbiddenHead(const QueryArgs& /*args*/) {
  sendResponse(403);
  sendHeader("Content-Length", "0");
  endHeaders();
}

// --- page, scripts, status, client log -----------------------------------------------------

void DownloadHandler::_handleStaticIndex(const QueryArgs& args) {
  const auto& settings = server_.settings();
  std::string page;
  FileInfo info = _getFileInfo(false);
  try {
    page = readWholeFile(settings.baseDir / "static" / "index.html");
  } catch (const std::exception& e) {
    log()->error("Download page unavailable: {}", e.what());
    sendError(500, e.what());
    return;
  }
  replaceAll(page, "{{ STATIC_SERVER }}", settings.staticServer ? settings.staticServer() : ".");
  replaceAll(page, "uid=****", server_.uid());
  fillFileName(page, info.name);
  replaceAll(page, "{{ fileSize }}", std::to_string(info.size));
  replaceAll(page, "{{ COPYRIGHT }}", settings.copyright ? settings.copyright() : "");
  replaceAll(page, "{{ FOOTER_MESSAGE_HTML }}",
             settings.footerMessageHtml ? settings.footerMessageHtml() : "");

  bool debug = envIsTrue("JS_DEBUG");
  bool serverDebug = envIsTrue("JS_LOG_TO_SERVER_DEBUG");
  bool webrtcDisabled = envIsTrue("DISABLE_WEBRTC");
  bool blob = envIsTrue("STREAMSAVER_BLOB");
  if (auto d = firstArg(args, "debug")) {
    std::string lowered = *d;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered == "server") {
      serverDebug = true;
    } else if (parseURLBooleanParam(*d) == std::optional<bool>(true)) {
      debug = true;
    }
  }
  if (auto w = firstArg(args, "webrtc")) {
    auto flag = parseURLBooleanParam(*w);
    if (flag == std::optional<bool>(false)) webrtcDisabled = true;
    if (flag == std::optional<bool>(true)) webrtcDisabled = false;
  } else if (!server_.enableWebRTC()) {
    webrtcDisabled = true;
  }
  if (debug) replaceAll(page, "const DEBUG = false;", "const DEBUG = true;");
  if (webrtcDisabled) {
    replaceAll(page, "const DISABLE_WEBRTC = false;", "const DISABLE_WEBRTC = true;");
  }
  if (serverDebug) replaceAll(page, "const SERVER_DEBUG = false;", "const SERVER_DEBUG = true;");
  replaceAll(page, "{{ STREAMSAVER_BLOB }}", blob ? "1" : "0");

  const std::uint64_t length = page.size();
  if (request_.range) {
    std::uint64_t first = request_.range->first;
    if (first >= length) {
      sendResponse(416);
      sendHeader("Content-Range", "bytes */" + std::to_string(length));
      sendHeader("Content-Length", "0");
      endHeaders();
      return;
    }
    std::uint64_t last = std::min(request_.range->last.value_or(length - 1), length - 1);
    sendResponse(206);
    sendHeader("Content-type", "text/html");
    sendHeader("Content-Length", std::to_string(last - first + 1));
    sendHeader("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                    "/" + std::to_string(length));
    endHeaders();
    writeBody(std::string_view(page).substr(first, last - first + 1));
    return;
  }
  sendResponse(200);
  sendHeader("Content-type", "text/html");
  sendHeader("Content-Length", std::to_string(length));
  endHeaders();
  writeBody(page);
}

void DownloadHandler::_handleProgressServiceWorker(const QueryArgs& /*args*/) {
  serveSupportScript("/static/js/ProgressServiceWorker.js", true);
}

void DownloadHandler::_handleE2EEScript(const QueryArgs& /*args*/) {
  serveSupportScript("/static/js/E2EE.js", false);
}

void DownloadHandler::serveSupportScript(const std::string& scriptPath, bool serviceWorker) {
  const auto& settings = server_.settings();
  const std::string staticServer = settings.staticServer ? settings.staticServer() : ".";
  if (staticServer.rfind("http", 0) != 0) {
    serveStaticFile(scriptPath, request_.method != "HEAD");
    return;
  }
  const std::string url = staticServer + scriptPath;
  RemoteFetchResult fetched;
  try {
    if (!settings.fetchRemote) throw std::runtime_error("no HTTP client configured");
    std::vector<std::pair<std::string, std::string>> headers;
    if (serviceWorker) headers = {{"Service-Worker", "script"}, {"Cache-Control", "no-cache"}};
    fetched = settings.fetchRemote(url, headers, std::chrono::seconds(10));
    if (fetched.status < 200 || fetched.status >= 300) {
      throw std::runtime_error("HTTP status " + std::to_string(fetched.status));
    }
  } catch (const std::exception& e) {
    log()->warn("Failed to fetch {} from {}: {}", scriptPath, url, e.what());
    sendError(502, std::string("Failed to fetch from remote server: ") + e.what());
    return;
  }
  // The body is passed on decoded, so only headers that describe it are sent.
  sendResponse(200);
  sendHeader("Content-type", fetched.contentType.empty() ? "text/javascript" : fetched.contentType);
  sendHeader("Content-Length", std::to_string(fetched.body.size()));
  endHeaders();
  writeBody(fetched.body);
}

void DownloadHandler::_handleStatus(const QueryArgs& /*args*/) {
  std::string payload;
  try {
    nlohmann::ordered_json status;
    status["error"] = server_.lastError();
    payload = status.dump();
  } catch (const std::exception&) {
    sendError(500, "Status endpoint error");
    return;
  }
  sendResponse(200);
  sendHeader("Content-Type", "application/json");
  sendHeader("Content-Length", std::to_string(payload.size()));
  sendHeader("Cache-Control", "no-cache");
  endHeaders();
  writeBody(payload);
}

void DownloadHandler::_handleDebugLog(const nlohmann::json& body) {
  try {
    auto text = [&body](const char* key, const char* fallback) {
      if (!body.is_object() || !body.contains(key)) return std::string(fallback);
      const auto& v = body.at(key);
      return v.is_string() ? v.get<std::string>() : v.dump();
    };
    std::string category = text("category", "CLIENT");
    std::string message = text("message", "");
    std::string timestamp = text("timestamp", "");
    std::string session = text("sessionId", "unknown").substr(0, 8);
    if (server_.noteClientSession(session)) {
      server_.print("[CLIENT-DEBUG] [INFO] [Session:" + session +
                    "] User-Agent: " + request_.header("User-Agent").value_or("Unknown"));
    }
    server_.print("[" + timestamp + "] [CLIENT-DEBUG] [" + category + "] [Session:" + session +
                  "] " + message);
  } catch (const std::exception& e) {
    sendError(500, std::string("Debug log handler error: ") + e.what());
    return;
  }
  _sendBytes(R"({"status": "success"})", "application/json; charset=utf-8");
}

// --- routes served by other subsystems -----------------------------------------------------

// --- signalling routes ----------------------------------------------------------------------

namespace {

constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=utf-8";

bool booleanArg(const QueryArgs& args, const std::string& name) {
  auto value = firstArg(args, name);
  return value && parseURLBooleanParam(*value) == std::optional<bool>(true);
}

// The resume position of an offer: a whole non-negative decimal number, else 0.
std::uint64_t offerOffset(const QueryArgs& args) {
  auto text = firstArg(args, "offset");
  if (!text) return 0;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (text->empty() || ec != std::errc{} || ptr != end) {
    log()->debug("Ignoring offset parameter {}", headerSafe(*text));
    return 0;
  }
  log()->info("Resume requested from offset: {}", value);
  return value;
}

}  // namespace

void DownloadHandler::_handleWebRTCOffer(const QueryArgs& args) {
  if (booleanArg(args, "simulate-ice-failure")) {
    log()->warn("Debug: Simulating ICE failure - returning 500 error");
    sendError(500, "Simulated ICE connection failure for testing");
    return;
  }
  if (booleanArg(args, "simulate-stall")) {
    // The receiver stages the stall; the sender only notes it.
    log()->warn("Debug: Simulating stall after {} bytes - WebRTC will work initially",
                headerSafe(firstArg(args, "stall-after").value_or("50000")));
  }
  WebRTCOfferRequest offer;
  offer.offset = offerOffset(args);
  const FileInfo info = _getFileInfo(false);
  itemTag_ = info.item->contentTag();
  if (offer.offset > 0) {
    // A resume continues only bytes of this very item, from a position the item can start at;
    // otherwise the transfer starts over and the reply's "offset" tells the receiver so.
    // Receivers that send no validator keep the position they asked for.
    const auto remembered = firstArg(args, "etag");
    const bool sameItem = !remembered || (itemTag_ && *remembered == *itemTag_);
    if (!sameItem || !info.item->supportsRange() || offer.offset >= info.size) {
      log()->info("Resume at {} refused: the transfer starts over", offer.offset);
      offer.offset = 0;
    }
  }
  offer.path = server_.itemPath();
  offer.size = info.size;
  offer.browserHint = _detectBrowser();
  const std::string userAgent = request_.header("User-Agent").value_or("N/A");
  log()->info("Detected browser: {} from User-Agent: {}...", offer.browserHint,
              headerSafe(userAgent.substr(0, 100)));
  if (server_.e2eeEnabled()) {
    offer.encryption = server_.e2eeManager();
    // Frames are whole chunks sealed under their own index; any other start would seal different
    // bytes under a chunk's nonce.
    if (offer.offset % offer.encryption->chunkSize() != 0) {
      sendError(400, "An encrypted transfer starts at a whole chunk");
      return;
    }
  }
  offer.clientAddress = clientAddress_;
  nlohmann::json reply;
  try {
    reply = server_.webRTC().createOffer(offer);
  } catch (const WebRTCDisabledError& e) {
    log()->warn("WebRTC offer rejected by policy: {}", e.reason());
    sendError(403, e.reason());
    return;
  } catch (const std::exception& e) {
    log()->error("WebRTC offer failed: {}", e.what());
    sendError(500, e.what());
    return;
  }
  reply["offset"] = offer.offset;
  if (itemTag_) reply["etag"] = *itemTag_;
  _sendBytes(reply.dump(), JSON_CONTENT_TYPE);
}

void DownloadHandler::_handleWebRTCCandidatePolling(const QueryArgs& args) {
  auto peer = firstArg(args, "peer");
  if (!peer) {
    _handle404("Missing peer parameter");
    return;
  }
  std::optional<nlohmann::json> candidate;
  try {
    candidate = server_.webRTC().getCandidates(*peer);
  } catch (const UnknownPeerError&) {
    _handle404("Unknown peer");
    return;
  }
  if (!candidate) {
    sendResponse(204);
    endHeaders();
    return;
  }
  _sendBytes(candidate->dump(), JSON_CONTENT_TYPE);
}

void DownloadHandler::_handleWebRTCAnswer(const nlohmann::json& body) {
  _sendBytes(server_.webRTC().setAnswer(body));
}

void DownloadHandler::_handleWebRTCCandidate(const nlohmann::json& body) {
  _sendBytes(server_.webRTC().addCandidate(body));
}

void DownloadHandler::_handleWebRTCComplete(const nlohmann::json& body) {
  const std::string reply = server_.webRTC().notifyDownloadComplete(body);
  _sendBytes(reply);
  if (reply == "OK") server_.webRTC().completionAnswered(body.at("peerId").get<std::string>());
}

// --- encryption routes ---------------------------------------------------------------------

namespace {

// A whole decimal integer (optional sign); anything else is refused with the text a receiver
// of the reply can act on.
std::int64_t integerArgument(const QueryArgs& args, const std::string& name) {
  const std::string text = firstArg(args, name).value_or("0");
  std::string_view digits = text;
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) {
    digits.remove_prefix(1);
  }
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) {
    digits.remove_suffix(1);
  }
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" + headerSafe(text) +
                                "'");
  }
  return value;
}

}  // namespace

void DownloadHandler::sendJson(const nlohmann::ordered_json& payload) {
  const std::string text =
      payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  sendResponse(200);
  sendHeader("Content-Type", "application/json");
  sendHeader("Content-Length", std::to_string(text.size()));
  endHeaders();
  writeBody(text);
}

void DownloadHandler::_handleE2EEManifest(const QueryArgs& /*args*/) {
  E2EEManager* e2ee = server_.e2eeEnabled() ? server_.e2eeManager() : nullptr;
  if (e2ee == nullptr) {
    _handle404();
    return;
  }
  const FileInfo info = _getFileInfo(false);
  sendJson(e2ee->manifest(info.name, info.size));
}

void DownloadHandler::_handleE2EETags(const QueryArgs& args) {
  E2EEManager* e2ee = server_.e2eeEnabled() ? server_.e2eeManager() : nullptr;
  if (e2ee == nullptr) {
    _handle404();
    return;
  }
  const std::int64_t start = integerArgument(args, "start");
  const std::int64_t count = integerArgument(args, "count");
  if (count <= 0) {
    sendError(400, "Invalid count parameter: " + std::to_string(count));
    return;
  }
  // Indices are never negative: a negative start only shortens the range from index 0.
  const std::int64_t endIndex = start > INT64_MAX - count ? INT64_MAX : start + count;
  if (endIndex <= 0) {
    sendJson(e2ee->tagReply(0, 0));
    return;
  }
  const auto first = static_cast<std::uint64_t>(std::max<std::int64_t>(start, 0));
  const nlohmann::ordered_json reply =
      e2ee->tagReply(first, static_cast<std::uint64_t>(endIndex) - first);
  sendJson(reply);
  std::uint64_t servedEnd = 0;
  for (const auto& entry : reply.at("tags")) {
    servedEnd = std::max(servedEnd, entry.at("chunkIndex").get<std::uint64_t>() + 1);
  }
  server_.noteTagsServed(servedEnd);
}

void DownloadHandler::_handleE2EEInit(const nlohmann::json& body) {
  E2EEManager* e2ee = server_.e2eeEnabled() ? server_.e2eeManager() : nullptr;
  if (e2ee == nullptr) {
    _handle404();
    return;
  }
  std::string publicKey;
  if (body.is_object() && body.contains("publicKey") && body.at("publicKey").is_string()) {
    publicKey = body.at("publicKey").get<std::string>();
  }
  if (publicKey.empty()) {
    sendError(400, "Missing publicKey");
    return;
  }
  nlohmann::ordered_json reply;
  try {
    const FileInfo info = _getFileInfo(false);
    reply = e2ee->handleInit(publicKey, info.name, info.size);
  } catch (const std::exception& e) {
    log()->error("E2EE init error: {}", e.what());
    sendError(500, e.what());
    return;
  }
  sendJson(reply);
}

// --- static files --------------------------------------------------------------------------

void DownloadHandler::serveStaticFile(const std::string& urlPath, bool withBody) {
  auto resolved = resolveStaticPath(server_.settings().baseDir, urlPath);
  if (!resolved) {
    _handle404("Static file not found or refused: " + headerSafe(urlPath));
    return;
  }
  const kernel::UniqueFd file = reader::openForReading(*resolved);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw std::system_error(errno, std::generic_category());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  sendResponse(200);
  sendHeader("Content-type", mimeTypeFor(resolved->string()));
  sendHeader("Content-Length", std::to_string(size));
  sendHeader("Last-Modified", httpDate(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec)));
  endHeaders();
  if (!withBody || request_.method == "HEAD" || socket_ == nullptr) return;
  std::int64_t offset = 0;
  std::uint64_t sent = 0;
  while (sent < size) {
    std::uint64_t n = socket_->sendFile(file.get(), &offset, size - sent);
    if (n == 0) break;
    sent += n;
  }
}

}  // namespace qbm::server
