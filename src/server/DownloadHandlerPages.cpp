// DownloadHandler, page and static routes: the download page, its support scripts (local or
// fetched from the static server), the status JSON, the client log and the static files.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "kernel/NoticePage.h"
#include "server/DownloadHandler.h"
#include "server/HandlerInternals.h"
#include "server/Server.h"
#include "server/Socket.h"
#include "server/StaticFiles.h"

namespace qbm::server {

namespace {

using handler::FileDescriptor;
using handler::log;

// Binary mode returns the bytes unchanged. A file that cannot be opened throws a system_error
// carrying errno and the path, and the page route turns that into a 500.
std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// Rebuilds the page from static/index.html on each request. It fills the placeholders, flips the
// switch lines, and then sends the page whole or as one byte range.
void DownloadHandler::_handleStaticIndex(const QueryArgs& args) {
  const auto& settings = server_.settings();
  std::string page;
  FileInfo info = getFileInfo(false);
  try {
    page = readWholeFile(settings.baseDir / "static" / "index.html");
  } catch (const std::exception& e) {
    log()->error("Download page unavailable: {}", e.what());
    sendError(500, e.what());
    return;
  }
  // First, so that no filled-in text (a file's name) can carry the placeholder.
  replaceAll(page, "{{ SHARE_DATA }}", shareData(info));
  // With no static server configured, "." keeps the page's script URLs relative to this server.
  replaceAll(page, "{{ STATIC_SERVER }}", settings.staticServer ? settings.staticServer() : ".");
  replaceAll(page, "uid=****", server_.uid());
  fillFileName(page, info.name);
  replaceAll(page, "{{ fileSize }}", std::to_string(info.size));
  replaceAll(page, "{{ COPYRIGHT }}", settings.copyright ? settings.copyright() : "");
  replaceAll(page, "{{ FOOTER_MESSAGE_HTML }}",
             settings.footerMessageHtml ? settings.footerMessageHtml() : "");

  bool debug = settings.pageSwitches.debug;
  bool serverDebug = settings.pageSwitches.clientLogToServer;
  bool webrtcDisabled = settings.pageSwitches.webrtcDisabled;
  const bool blob = settings.pageSwitches.streamSaverBlob;
  // "server" is matched case-insensitively before the boolean test. So ?debug=Server turns on
  // logging to the server but not DEBUG. Any other value sets DEBUG only when it parses as true;
  // false or unparseable values leave the setting as it is.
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
  // An explicit argument overrides both the setting and the server: webrtc=yes re-enables
  // peer-to-peer even when the setting disables it, and an unparseable value keeps the setting.
  // Without the argument, a server with WebRTC off always disables it on the page.
  if (auto w = firstArg(args, "webrtc")) {
    auto flag = parseURLBooleanParam(*w);
    if (flag == std::optional<bool>(false)) webrtcDisabled = true;
    if (flag == std::optional<bool>(true)) webrtcDisabled = false;
  } else if (!server_.enableWebRTC()) {
    webrtcDisabled = true;
  }
  // These swaps work only if the page holds the exact default line. A page written differently
  // keeps its own values.
  if (debug) replaceAll(page, "const DEBUG = false;", "const DEBUG = true;");
  if (webrtcDisabled) {
    replaceAll(page, "const DISABLE_WEBRTC = false;", "const DISABLE_WEBRTC = true;");
  }
  if (serverDebug) replaceAll(page, "const SERVER_DEBUG = false;", "const SERVER_DEBUG = true;");
  replaceAll(page, "{{ STREAMSAVER_BLOB }}", blob ? "1" : "0");

  // The length is taken after every substitution, so ranges refer to the page as filled in.
  const std::uint64_t length = page.size();
  if (request_.range) {
    std::uint64_t first = request_.range->first;
    // A start at or past the end cannot be served at all. parseByteRange already guarantees last
    // >= first.
    if (first >= length) {
      sendRangeNotSatisfiable(length);
      return;
    }
    // An open range, or one past the end, is clamped to the last byte. For a 1000-byte page,
    // "bytes=990-" and "bytes=990-5000" both send bytes 990..999: 10 bytes, Content-Range "bytes
    // 990-999/1000".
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

// What the page shows about the offer. Numbers and flags only, so the JSON is safe inside the
// page's script element as it is.
std::string DownloadHandler::shareData(const FileInfo& info) const {
  nlohmann::ordered_json data;
  data["folder"] = info.item && info.item->isFolder();
  // Only a present item is asked for its count. A missing item, or one with no count, gives JSON
  // null.
  const auto files = info.item ? info.item->fileCount() : std::nullopt;
  data["files"] = files ? nlohmann::ordered_json(*files) : nlohmann::ordered_json(nullptr);
  data["encrypted"] = server_.e2eeEnabled();
  data["peerToPeer"] = server_.enableWebRTC();
  const std::uint64_t limit = server_.maxDownloads();
  const std::uint64_t done = server_.downloadCount();
  // A limit of 0 means unlimited and shows as null. Otherwise the count left saturates at zero, so
  // a limit of 3 with 5 done shows 0 instead of a wrapped unsigned value.
  data["downloadsLeft"] = limit > 0 ? nlohmann::ordered_json(limit > done ? limit - done : 0)
                                    : nlohmann::ordered_json(nullptr);
  const auto left = server_.secondsLeft();
  data["endsInSeconds"] = left ? nlohmann::ordered_json(*left) : nlohmann::ordered_json(nullptr);
  return data.dump();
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
  // Any value not starting with "http", including the "." default, reads the script from the local
  // static tree. A HEAD request gets headers only.
  if (staticServer.rfind("http", 0) != 0) {
    serveStaticFile(scriptPath, request_.method != "HEAD");
    return;
  }
  const std::string url = staticServer + scriptPath;
  RemoteFetchResult fetched;
  try {
    if (!settings.fetchRemote) throw std::runtime_error("no HTTP client configured");
    std::vector<std::pair<std::string, std::string>> headers;
    // Only the service-worker fetch sends these headers; the E2EE script is requested with none.
    if (serviceWorker) headers = {{"Service-Worker", "script"}, {"Cache-Control", "no-cache"}};
    // The fetch is limited to ten seconds. A missing client, a thrown fetch and a status outside
    // 200–299 all become a 502 with the reason, sent before any other header.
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
  // An empty upstream type falls back to JavaScript, so the browser still accepts the script.
  sendHeader("Content-type", fetched.contentType.empty() ? "text/javascript" : fetched.contentType);
  sendHeader("Content-Length", std::to_string(fetched.body.size()));
  endHeaders();
  writeBody(fetched.body);
}

void DownloadHandler::_handleStatus(const QueryArgs& /*args*/) {
  std::string payload;
  // Building and serialising the JSON sit inside the try, so a failure there becomes a 500 before
  // any header is written.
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
    // An absent key, or a body that is not an object, gives the fallback. Non-string values are
    // dumped as JSON text, so {"message": 42} logs "42".
    auto text = [&body](const char* key, const char* fallback) {
      if (!body.is_object() || !body.contains(key)) return std::string(fallback);
      const auto& v = body.at(key);
      return v.is_string() ? v.get<std::string>() : v.dump();
    };
    std::string category = text("category", "CLIENT");
    std::string message = text("message", "");
    std::string timestamp = text("timestamp", "");
    // The id is cut to eight characters before it is noted or printed, so every line of one
    // session shows the same short id.
    std::string session = text("sessionId", "unknown").substr(0, 8);
    // When noteClientSession returns true, the User-Agent line is printed before the message
    // itself.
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
  // The success reply is sent only after both prints have returned without throwing.
  sendBytes(R"({"status": "success"})", "application/json; charset=utf-8");
}

void DownloadHandler::serveStaticFile(const std::string& urlPath, bool withBody) {
  auto resolved = resolveStaticPath(server_.settings().baseDir, urlPath);
  if (!resolved) {
    // A page load gets a readable HTML notice. Other requests, such as scripts and images, go to
    // the plain 404 route.
    if (isPageLoad()) {
      log()->debug("Static file not found or refused: {}", headerSafe(urlPath));
      const std::string page =
          kernel::noticePage("Nothing is shared here",
                             "This link does not lead to a share. Check that the whole "
                             "link was copied, or ask the sender to send it again.");
      sendResponse(404);
      sendHeader("Content-Type", "text/html; charset=utf-8");
      sendHeader("Content-Length", std::to_string(page.size()));
      endHeaders();
      writeBody(page);
      return;
    }
    _handle404("Static file not found or refused: " + headerSafe(urlPath));
    return;
  }
  // The descriptor closes when the scope ends, including when fstat throws.
  FileDescriptor file(*resolved);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw std::system_error(errno, std::generic_category());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  sendResponse(200);
  sendHeader("Content-type", mimeTypeFor(resolved->string()));
  sendHeader("Content-Length", std::to_string(size));
  // Only whole seconds of the modification time are used.
  sendHeader("Last-Modified", httpDate(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec)));
  endHeaders();
  // The headers always carry the full size, so a HEAD or headers-only answer matches what a GET
  // would send.
  if (!withBody || request_.method == "HEAD" || socket_ == nullptr) return;
  std::int64_t offset = 0;
  std::uint64_t sent = 0;
  while (sent < size) {
    // Each call gets the shared offset and the bytes still due. A zero count ends the loop instead
    // of retrying.
    std::uint64_t n = socket_->sendFile(file.get(), &offset, size - sent);
    if (n == 0) break;
    sent += n;
  }
}

}  // namespace qbm::server
