#pragma once
// The request handler of the sharing server: one object per accepted connection. It serves the
// shared item under the share identifier, the download page and its scripts, the status JSON,
// the client-log endpoint, static files below the base directory, and the routes through which
// the WebRTC and key-exchange subsystems are reached.
//
// One class, implemented by route family: DownloadHandler.cpp (connection, dispatch, answers),
// DownloadHandlerItem.cpp, DownloadHandlerPages.cpp and DownloadHandlerEngines.cpp.
//
// Extension: route tables are data (`getPathMap`, `headPathMap`, `postPathMap`) that a derived
// handler may extend in `setup()`; the three download hooks are virtual. A derived handler that
// adds a HEAD route makes that path forbidden without the identifier, like the built-in ones.
//
// Borrows the Server (which must outlive it) and the connection's Socket. Thread-safety: used by
// its connection thread only; shared state lives on the Server.

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/AuthMixin.h"
#include "server/Engines.h"
#include "server/HttpText.h"
#include "server/SharedItem.h"

namespace qbm::server {

class Server;
class Socket;

// The request being answered; reset for every request of the connection.
struct Request {
  std::string method;
  std::string target;
  std::string path;  // after the identifier was removed
  QueryArgs query;
  boost::beast::http::fields headers;
  std::string body;
  std::optional<ByteRange> range;
  bool clientKeepsAlive = false;  // HTTP/1.1 without "Connection: close"

  std::optional<std::string> header(std::string_view name) const;
};

class DownloadHandler : public AuthMixin {
 public:
  using GetOperation = std::function<void(DownloadHandler&, const QueryArgs&)>;
  using PostOperation = std::function<void(DownloadHandler&, const nlohmann::json&)>;

  static constexpr const char* DEFAULT_CONTENT_TYPE = "text/plain; charset=utf-8";

  explicit DownloadHandler(Server& server);
  ~DownloadHandler() override = default;
  DownloadHandler(const DownloadHandler&) = delete;
  DownloadHandler& operator=(const DownloadHandler&) = delete;

  // Runs after construction and before the first request is read; derived handlers add routes.
  virtual void setup() {}

  // Reads and answers requests until the connection closes: after the first answer other than a
  // 401 challenge or a complete answer on a path of `keepAlivePaths` (the connection's idle time
  // and number of answers are capped by the server's settings). Errors that escape a request go
  // to the server's error hook.
  void handleConnection(Socket& socket, const std::string& peer);

  // Whether this request's answer may name the item (the QBM-FileName and QBM-FileSize
  // headers every answer carries); a handler that serves the item to some clients only says no
  // for the others.
  virtual bool mayNameItem() const { return true; }

  // The hooks of a download of the item.
  virtual void _handleStartDownloadActions(std::uint64_t size);
  virtual void _handlePostDownloadActions(std::uint64_t size);
  virtual void _handleDownloadExceptionActions(std::exception_ptr error);

  // Route operations.
  void _handleDownload(const QueryArgs& args);
  void _handleDownloadHead(const QueryArgs& args);
  void _handleStaticIndex(const QueryArgs& args);
  void _handleProgressServiceWorker(const QueryArgs& args);
  void _handleE2EEScript(const QueryArgs& args);
  void _handleStatus(const QueryArgs& args);
  void _handleRedirect(const QueryArgs& args);
  void _handleHeadRedirect(const QueryArgs& args);
  void _handleForbiddenHead(const QueryArgs& args);
  void _handleDebugLog(const nlohmann::json& body);
  virtual void _handleWebRTCOffer(const QueryArgs& args);
  virtual void _handleWebRTCCandidatePolling(const QueryArgs& args);
  virtual void _handleWebRTCAnswer(const nlohmann::json& body);
  virtual void _handleWebRTCCandidate(const nlohmann::json& body);
  virtual void _handleWebRTCComplete(const nlohmann::json& body);
  virtual void _handleE2EEManifest(const QueryArgs& args);
  virtual void _handleE2EETags(const QueryArgs& args);
  virtual void _handleE2EEInit(const nlohmann::json& body);

  // Answers.
  using ExtraHeaders = std::initializer_list<std::pair<std::string_view, std::string>>;
  // An answer without a body: the status, `extra`, and "Content-Length: 0" (none on a 204).
  void sendEmpty(int status, const ExtraHeaders& extra = {});
  // 416 naming the length of the representation the range was asked of.
  void sendRangeNotSatisfiable(std::uint64_t length);
  void sendBytes(std::string_view payload, std::string_view ctype = DEFAULT_CONTENT_TYPE);
  void _handle404(std::string_view message = {});
  // 200 with the JSON text of `payload` (non-UTF-8 bytes replaced) and its exact length.
  void sendJson(const nlohmann::ordered_json& payload);
  // The standard error page: the code, the message, HTML, "Connection: close".
  void sendError(int status, std::string_view message = {});
  void sendAuthChallenge() override;
  // The request is a browser loading a page to show (not a script's or a tool's request).
  bool isPageLoad() const;
  // 429 with Retry-After (whole seconds, rounded up); the connection closes.
  void sendTooManyAttempts(std::chrono::milliseconds retryAfter) override;

  // Response assembly: status line and Date, then headers, then `endHeaders` adds the common
  // headers and writes the block. Bodies of HEAD answers are suppressed.
  void sendResponse(int status);
  void sendHeader(std::string_view name, std::string_view value);
  void endHeaders();
  void writeBody(std::span<const std::byte> data);
  void writeBody(std::string_view data);

  // Item information: a fresh item for every call.
  struct FileInfo {
    std::string name;
    std::uint64_t size = 0;
    std::string contentType;
    std::unique_ptr<SharedItem> item;
  };
  FileInfo getFileInfo(bool quoteName) const;
  // The download page's data about the offer (a JSON object; see static/js/DownloadPage.js).
  std::string shareData(const FileInfo& info) const;

  std::string clientBrowser() const;
  // The share's encryption engine; null when the share is not encrypted.
  EncryptionEngine* activeEncryption();
  Server& server() noexcept { return server_; }
  Request& request() noexcept { return request_; }

  std::map<std::string, GetOperation> headPathMap;
  std::map<std::string, GetOperation> getPathMap;
  std::map<std::string, PostOperation> postPathMap;
  // Paths (below the identifier) whose GET or POST answers are small and complete, so the
  // connection may carry the client's next request: the receiver of an encrypted item asks for
  // tags again and again while its download runs, and every new connection through the relay
  // costs TLS handshakes.
  std::set<std::string> keepAlivePaths;

 protected:
  std::optional<std::string> authorizationHeader() const override;
  const std::optional<std::string>& expectedAuthUser() const override;
  const std::optional<std::string>& expectedAuthPassword() const override;
  AuthThrottle* authThrottle() override;
  std::string clientAddress() const override;

 private:
  // One request; false when the connection must close afterwards.
  bool handleOneRequest();
  void dispatch();
  void streamItem(FileInfo& info, std::uint64_t first, std::uint64_t last, bool bounded);
  void serveStaticFile(const std::string& urlPath, bool withBody);
  void serveSupportScript(const std::string& scriptPath, bool serviceWorker);
  std::string commonHeaders() const;
  // True unless the request's If-Range names something other than the item's validator.
  bool ifRangeHolds() const;

  Server& server_;
  Socket* socket_ = nullptr;  // the connection being served; null for a hook-only handler
  std::string clientAddress_;  // the connection's peer IP, without the port
  Request request_;
  bool rangeHeaderPresent_ = false;
  // The item's validator when the answer is about the item; other answers carry the process's.
  std::optional<std::string> itemTag_;
  bool keepOpen_ = false;   // the last answer keeps the connection open (401 challenge)
  bool keepAlive_ = false;  // the last answer, on a path of keepAlivePaths, keeps it open
  std::uint32_t requestsRead_ = 0;  // on this connection
  bool headersSent_ = false;
  std::string pending_;  // header block being assembled
};

// Builds a base DownloadHandler (the default handler factory).
std::unique_ptr<DownloadHandler> makeDownloadHandler(Server& server);

}  // namespace qbm::server
