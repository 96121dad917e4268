/*
 * Decides how to fetch a share link or a plain URL and carries out the HTTP side of the transfer.
 * downloadFile first probes the link with extractURLInfo, using HEAD requests through a probe
 * client that is built once. If the server announces end-to-end encryption, it builds an
 * encryption context, then tries WebRTC and falls back to HTTP through fallbackToHTTP, or goes to
 * HTTP directly. downloadViaHTTP reads the item's metadata and settles the resume offset with
 * handleResumeLogic and the validator record. receiveBody then streams the body in fixed blocks,
 * through an optional decryptor, into the output file while a StatusWatcher polls the sender. One
 * progress display in progress_ is shared across attempts, and whoever creates it finishes it.
 */
#include "download/WebRTCDownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "download/E2EEDownload.h"
#include "download/OutputFile.h"
#include "download/ResumeValidator.h"
#include "download/StatusWatcher.h"
#include "e2ee/Bytes.h"
#include "e2ee/E2EEClient.h"
#include "kernel/Environment.h"
#include "kernel/Errors.h"
#include "kernel/PercentDecoding.h"
#include "kernel/Integer.h"
#include "progress/ProgressFinisher.h"
#include "settings/Constants.h"
#include "settings/SettingsGetter.h"
#include "util/Sizes.h"

namespace qbm::download {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The body transfer failed; its message carries the one "HTTP download failed" lead-in.
class HttpDownloadError : public QbmError {
 public:
  // Every body-transfer failure gets the same prefix, e.g. a 503 answer becomes "HTTP download
  // failed: 503".
  explicit HttpDownloadError(const std::string& detail)
      : QbmError("HTTP download failed: " + detail) {}
};

// The sender's layout with the status in front: the receiver shows its speed too.
constexpr std::string_view kBarFormat =
    "{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}, "
    "{rate_fmt}]{postfix}";

// An integer setting of the environment; a value that is not a whole number is an error.
int integerSetting(const char* name, int fallback) {
  // An unset variable gives the fallback; a value that does not parse throws, which fails the
  // constructor.
  const auto text = kernel::envText(name);
  if (!text) return fallback;
  const auto value = kernel::parseLenientInteger<int>(*text);
  if (!value) throw QbmError(fmt::format("invalid literal for int() with base 10: '{}'", *text));
  return *value;
}

bool isCommandLineRun() {
  try {
    // A command-line run gets a drawn bar; any other run reports progress only through the logger
    // callback.
    return settings::SettingsGetter::getInstance().isCLIMode();
  } catch (const std::exception&) {
    return true;  // no settings object: a test or tool run, which is a console run
  }
}

}  // namespace

// Turns a stored exception into text: its what() for a std::exception, or "unknown error" for null
// and for any other thrown type.
std::string describe(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

WebRTCDownloader::WebRTCDownloader(LoggerCallback loggerCallback)
    : loggerCallback_(std::move(loggerCallback)), logger_(kernel::getLogger("WebRTCDownloader")) {
  // All environment switches are read once, here, so changing the environment later has no effect
  // on this downloader.
  connectionTimeout_ = integerSetting("WEBRTC_CLI_CONNECTION_TIMEOUT", CONNECTION_TIMEOUT_DEFAULT);
  disableHttpFallback_ = kernel::envOr("DISABLE_HTTP_FALLBACK", false);
  simulateStall_ = kernel::envOr("WEBRTC_CLI_SIMULATE_STALL", false);
  stallAfterBytes_ =
      static_cast<std::uint64_t>(integerSetting("WEBRTC_CLI_STALL_AFTER_BYTES", 50000));
  simulateIceFailure_ = kernel::envOr("WEBRTC_CLI_SIMULATE_ICE_FAILURE", false);
  simulateConnectionHang_ = kernel::envOr("WEBRTC_CLI_SIMULATE_CONNECTION_HANG", false);
  logger_->debug("WebRTC connection timeout: {}s (WEBRTC_CLI_CONNECTION_TIMEOUT={})",
                 connectionTimeout_,
                 kernel::envText("WEBRTC_CLI_CONNECTION_TIMEOUT").value_or("not set"));
  if (disableHttpFallback_ || simulateStall_ || simulateIceFailure_ || simulateConnectionHang_) {
    logger_->debug(
        "Debug switches: DISABLE_HTTP_FALLBACK={} SIMULATE_STALL={} SIMULATE_ICE_FAILURE={} "
        "SIMULATE_CONNECTION_HANG={} STALL_AFTER_BYTES={} CONNECTION_TIMEOUT={}",
        disableHttpFallback_, simulateStall_, simulateIceFailure_, simulateConnectionHang_,
        stallAfterBytes_, connectionTimeout_);
  }
}

WebRTCDownloader::~WebRTCDownloader() { close(); }

// Builds Basic authentication from "user:password" encoded in base64; with no credentials the
// headers stay empty.
net::Headers WebRTCDownloader::createAuthHeaders(const Credentials& credentials) const {
  net::Headers headers;
  if (credentials) {
    const std::string pair = credentials->first + ":" + credentials->second;
    headers.emplace("Authorization",
                    "Basic " + e2ee::base64Encode(e2ee::ByteView(std::string_view(pair))));
  }
  return headers;
}

net::Headers WebRTCDownloader::makeHeaders(const Credentials& credentials,
                                            const net::Headers& extra, bool userAgent) const {
  net::Headers headers = createAuthHeaders(credentials);
  if (userAgent) headers.emplace("User-Agent", std::string(DOWNLOAD_USER_AGENT));
  // Every name in extra is erased before any is added, so a caller's header replaces a default
  // header of the same name instead of sitting beside it.
  for (const auto& [name, value] : extra) {
    headers.erase(name);
  }
  for (const auto& [name, value] : extra) headers.emplace(name, value);
  return headers;
}

net::Headers WebRTCDownloader::sendHTTPHead(const std::string& url, const net::Headers& headers) {
  // The probe client is created on first use and then reused for every HEAD this downloader sends,
  // with a 10-second limit on connecting and on the whole request.
  if (!probeClient_) {
    net::ClientOptions options;
    options.connectTimeout = 10s;
    options.totalTimeout = 10s;
    probeClient_ = std::make_unique<net::HttpClient>(options);
  }
  net::HttpRequest head;
  head.method = "HEAD";
  head.url = url;
  head.headers = headers;
  head.followRedirects = false;
  net::HttpResponse response = probeClient_->request(head);
  // A status of 400 or more throws HttpStatusError so callers can act on the code: 401 in
  // extractURLInfo, 404 in downloadViaHTTP.
  if (response.status >= 400) {
    throw net::HttpStatusError(response.status,
                               fmt::format("HTTP {} for url: {}", response.status, url));
  }
  const auto server = response.header("Server");
  // The GET runs only when Server mentions Caddy and Content-Length is exactly "0". Its sink
  // refuses every byte, and its headers replace the HEAD's.
  if (server && server->find("Caddy") != std::string::npos &&
      response.header("Content-Length") == std::optional<std::string>("0")) {
    // Some front servers answer HEAD with an empty length; the GET's headers tell the truth.
    net::HttpRequest get;
    get.url = url;
    get.headers = headers;
    get.followRedirects = true;
    get.sink = [](std::span<const std::uint8_t>) { return false; };
    response = probeClient_->request(get);
  }
  return response.headers;
}

URLInfo WebRTCDownloader::extractURLInfo(const std::string& link, const Credentials& credentials) {
  const SplitLink split = splitLink(link);
  if (split.host.empty()) {
    throw QbmError(fmt::format(
        "Invalid URL '{}': No scheme supplied. Perhaps you meant https://{}?", link, link));
  }
  const net::Headers headers = makeHeaders(credentials);
  URLInfo info;
  info.urlFragment = split.urlFragment;
  info.baseURL = split.baseURL;
  info.uid = split.uid;
  // Only 401 is translated, and its message depends on whether credentials were given; any other
  // status returns, and the caller continues.
  auto rejectUnauthorized = [&credentials](const net::HttpStatusError& e) {
    if (e.status() != 401) return;
    throw AuthenticationRequired(
        credentials ? "The link's user name or password was not accepted"
                    : "This link needs a password: give it with --auth-user and --auth-password",
        credentials.has_value());
  };
  try {
    std::string probeURL = split.baseURL;
    while (!probeURL.empty() && probeURL.back() == '/') probeURL.pop_back();
    const net::Headers probe = sendHTTPHead(probeURL, headers);
    auto header = [&probe](const char* name) {
      const auto it = probe.find(name);
      return it == probe.end() ? std::string() : it->second;
    };
    std::string mode = header("QBM-Mode");
    const bool serviceHost = split.host.find(SERVICE_LINK_DOMAIN) != std::string::npos;
    // Any one sign is enough to count as a share server: the service domain in the host, a "QBM
    // Server/" Server header, a QBM-Server header, or a QBM-Mode header. Otherwise the "download"
    // endpoint must answer with QBM-Mode.
    const bool recognised = serviceHost || header("Server").starts_with("QBM Server/") ||
                            !header("QBM-Server").empty() || !mode.empty();
    if (!recognised) {
      const net::Headers second = sendHTTPHead(buildURL(split.baseURL, "download"), headers);
      const auto it = second.find("QBM-Mode");
      mode = it == second.end() ? std::string() : it->second;
      if (mode.empty()) throw QbmError("Not a Quillbeam server");
    }
    info.supportsWebRTC = true;
    if (serviceHost && info.uid.starts_with("0.")) {
      logger_->info("UID {} is upload mode (starts with '0.'), WebRTC not supported", info.uid);
      info.supportsWebRTC = false;
    }
    // Example: mode "HTTP+E2EE" turns WebRTC off, while a mode containing both "HTTP" and "P2P"
    // keeps it on.
    if (mode.find("HTTP") != std::string::npos && mode.find("P2P") == std::string::npos) {
      info.supportsWebRTC = false;
    }
    info.e2eeEnabled = mode.find("+E2EE") != std::string::npos;
    info.isUploadMode = mode.find("+Upload") != std::string::npos;
    return info;
  } catch (const net::HttpStatusError& e) {
    // A 401 becomes AuthenticationRequired; any other failure of the share probe falls through to
    // treating the link as a generic URL.
    rejectUnauthorized(e);
    logger_->debug("Not a share link ({}), treating {} as a generic URL", e.what(), link);
  } catch (const std::exception& e) {
    logger_->debug("Not a share link ({}), treating {} as a generic URL", e.what(), link);
  }
  try {
    // The generic path still requires the link itself to answer a HEAD: a 401 becomes
    // AuthenticationRequired, and any other status error is rethrown unchanged.
    sendHTTPHead(link, headers);
  } catch (const net::HttpStatusError& e) {
    rejectUnauthorized(e);
    throw;
  }
  URLInfo generic;
  generic.baseURL = link;
  generic.isGenericURL = true;
  return generic;
}

std::pair<std::uint64_t, std::string> WebRTCDownloader::getRemoteMetadata(
    const std::string& url, const net::Headers& headers, bool isGenericURL) {
  RemoteItem remote = getRemoteItem(url, headers, isGenericURL);
  return {remote.size, std::move(remote.name)};
}

RemoteItem WebRTCDownloader::getRemoteItem(const std::string& url, const net::Headers& headers,
                                            bool isGenericURL) {
  // For a share link the item's headers come from its "download" endpoint; a generic URL is probed
  // as given.
  const std::string target = isGenericURL ? url : buildURL(url, "download");
  const net::Headers answer = sendHTTPHead(target, headers);
  auto header = [&answer](const char* name) -> std::optional<std::string> {
    const auto it = answer.find(name);
    if (it == answer.end()) return std::nullopt;
    return it->second;
  };
  auto parseSize = [](const std::string& text) {
    const auto value = kernel::parseInteger<std::uint64_t>(text);
    if (!value) throw QbmError(fmt::format("invalid size '{}'", text));
    return *value;
  };
  std::uint64_t size = 0;
  const auto length = header("Content-Length");
  if (length && !length->empty()) size = parseSize(*length);
  // A missing, empty or zero Content-Length falls back to QBM-FileSize. A non-numeric value in
  // either header throws instead of being read as zero.
  if (size == 0) {
    if (const auto announced = header("QBM-FileSize"); announced && !announced->empty()) {
      size = parseSize(*announced);
    }
  }
  std::string name;
  const auto disposition = header("Content-Disposition");
  if (isGenericURL && !disposition) {
    std::string_view path = url;
    path = path.substr(0, path.find_first_of("?#"));
    const auto schemeEnd = path.find("://");
    path = schemeEnd == std::string_view::npos ? path : path.substr(schemeEnd + 3);
    const auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    name = *kernel::percentDecode(path.substr(path.rfind('/') + 1), kernel::MalformedEscape::Keep);
    if (name.empty()) name = "index.html";
  } else {
    // A missing Content-Disposition is parsed as an attachment named "download.bin".
    name = parseFileInfo(disposition.value_or("attachment; filename=download.bin"));
  }
  RemoteItem remote;
  remote.size = size;
  remote.sizeKnown = size > 0;
  remote.generic = isGenericURL;
  remote.name = plainFileName(name);
  remote.validator = strongValidator(header("ETag"));
  // Only the exact value "none" counts as refusing ranges; a missing header does not.
  remote.rangesRefused = header("Accept-Ranges") == std::optional<std::string>("none");
  return remote;
}

std::string WebRTCDownloader::resolveOutputPath(const std::optional<std::string>& outputPath,
                                                 const std::string& fileName) const {
  if (outputPath && !outputPath->empty()) {
    std::error_code error;
    // An existing directory receives the remote file name; any other non-empty path is the output
    // itself, and with none the file goes to the current directory.
    if (fs::is_directory(*outputPath, error)) return (fs::path(*outputPath) / fileName).string();
    return *outputPath;
  }
  return (fs::current_path() / fileName).string();
}

std::uint64_t WebRTCDownloader::handleResumeLogic(const std::string& filePath,
                                                   std::uint64_t remoteSize,
                                                   bool allowResume) const {
  // This overload describes an item of known size with no validator and no refusal of ranges,
  // which skips the validator comparison and the range check below.
  RemoteItem remote;
  remote.size = remoteSize;
  remote.sizeKnown = true;
  return handleResumeLogic(filePath, remote, allowResume);
}

std::uint64_t WebRTCDownloader::handleResumeLogic(const std::string& filePath,
                                                   const RemoteItem& remote,
                                                   bool allowResume) const {
  std::error_code error;
  // With no local file, a record left behind is stale, so it is dropped and the transfer starts at
  // 0.
  if (!fs::exists(filePath, error)) {
    forgetValidator(filePath);
    return 0;
  }
  auto startOver = [&](std::string_view reason) -> std::uint64_t {
    if (!reason.empty()) print(fmt::format("{}: starting over", reason));
    // Only a file of ours is removed; truncating on open starts anything else over (an output
    // such as /dev/null must never be unlinked).
    std::error_code kindError;
    if (fs::is_regular_file(filePath, kindError)) fs::remove(filePath);
    forgetValidator(filePath);
    return 0;
  };
  // Without resume, an existing file is always replaced.
  if (!allowResume) {
    logger_->debug("Overwriting existing file: {}", filePath);
    return startOver({});
  }
  const std::uint64_t done = fs::file_size(filePath);
  // A partial file without a record (made by another program) cannot be checked; its bytes are
  // taken as they are, as a plain fetcher would.
  if (const auto remembered = rememberedValidator(filePath);
      remembered && remembered != remote.validator) {
    return startOver("The remote item changed since the partial download");
  }
  // An unknown size blocks resuming only for share links; a generic URL continues from its current
  // length.
  if (!remote.sizeKnown && !remote.generic) {
    return startOver(
        "The size of the remote item is not known in advance, so it cannot be resumed");
  }
  if (remote.sizeKnown && done > remote.size) {
    throw QbmError(fmt::format(
        "The local file {} is larger than the remote item ({} > {} bytes), so it is not a part of "
        "it. Download without --resume to replace it.",
        filePath, done, remote.size));
  }
  // A file exactly as long as the item is complete: the record is dropped, and returning its
  // length makes downloadViaHTTP report it as already finished.
  if (remote.sizeKnown && done == remote.size) {
    forgetValidator(filePath);
    return done;
  }
  if (done > 0 && remote.rangesRefused) {
    return startOver("The server cannot continue a partial download");
  }
  if (done > 0) logger_->debug("Resuming from {} / {}", done, remote.size);
  return done;
}

progress::Progress& WebRTCDownloader::ensureProgress(std::uint64_t size,
                                                      std::string_view description,
                                                      std::uint64_t position) {
  // An existing display is reused; its position only ever moves forward, never back.
  if (progress_) {
    progress_->setDescription(description);
    if (position > progress_->bytesTransferred()) progress_->update(position);
    return *progress_;
  }
  progress::ProgressOptions options;
  options.sizeFormatter = [](double bytes) { return util::formatSize(bytes); };
  options.loggerCallback = loggerCallback_;
  options.useBar = isCommandLineRun();
  // The bar layout with percentage and remaining time is used only when the total is known.
  if (size > 0) options.barFormat = std::string(kBarFormat);
  progress_ = std::make_unique<progress::Progress>(size, std::move(options));
  progress_->setDescription(description);
  if (position > 0) progress_->update(position);
  return *progress_;
}

void WebRTCDownloader::updateProgressStatus(std::string_view description) {
  if (progress_) progress_->setDescription(description);
}

void WebRTCDownloader::finishProgress(bool complete) {
  progress::finishProgress(progress_, complete);
}

std::string WebRTCDownloader::finishAlreadyComplete(std::uint64_t size, const std::string& path) {
  progress::Progress& display = ensureProgress(size, STATUS_FILE_COMPLETE, 0);
  display.setDescription(STATUS_FILE_COMPLETE);
  display.update(size, true);
  finishProgress(true);
  logger_->debug("File already downloaded: {}", path);
  return path;
}

std::vector<std::uint8_t> WebRTCDownloader::_getUploadModeEncryptionKey(
    std::string_view urlFragment) {
  return getUploadModeEncryptionKey(
      urlFragment, terminalKeyPromptIO([this](std::string_view line) { print(line); }));
}

std::string WebRTCDownloader::downloadFile(const std::string& url,
                                           const std::optional<std::string>& outputPath,
                                           const Credentials& credentials, bool resume) {
  URLInfo info;
  try {
    info = extractURLInfo(url, credentials);
  } catch (const AuthenticationRequired&) {
    throw;
  } catch (const net::CurlUnavailableError&) {
    throw;  // not the link's fault
  } catch (const std::exception& e) {
    // The cause stays attached, so the command can say what went wrong in its own words.
    std::throw_with_nested(LinkProbeError(fmt::format("Invalid download URL: {}", e.what())));
  }
  // The request points at info on this stack frame and later at encryption_, so it is valid only
  // while this call runs.
  TransferRequest request{url, outputPath, credentials, resume, nullptr, &info};

  if (info.isGenericURL) {
    print("⚠️  This is not a Quillbeam URL, downloading directly via HTTP (like wget)...");
    return downloadViaHTTP(request, false);
  }
  // A share link may carry the fingerprint of the sender's content key; then the key we get must
  // be the sender's own, and a share that no longer announces encryption is not the sender's.
  const std::optional<std::string> linkFingerprint =
      info.isUploadMode ? std::nullopt : e2ee::linkFingerprintFromFragment(info.urlFragment);
  if (linkFingerprint && !info.e2eeEnabled) {
    throw QbmError(
        "The link is for an encrypted share, but the server does not offer encryption - possible "
        "MITM attack");
  }
  if (info.e2eeEnabled) {
    print("🔒 End-to-end encryption detected");
    std::optional<e2ee::Bytes> contentKey;
    if (info.isUploadMode) contentKey = _getUploadModeEncryptionKey(info.urlFragment);
    if (!e2eeClient_) {
      e2eeClient_ = std::make_unique<e2ee::E2EEClient>(
          [](const std::string& base, const std::string& path, bool excludeUID) {
            return buildURL(base, path, excludeUID);
          },
          [this, credentials] { return makeHeaders(credentials); });
    }
    std::optional<e2ee::E2EEContext> context;
    // The content key is wiped on both the failure path and the success path, so it never outlives
    // context building.
    try {
      context = e2eeClient_->buildE2EEContext(info.baseURL, info.isUploadMode, contentKey);
    } catch (...) {
      if (contentKey) e2ee::wipe(*contentKey);
      throw;
    }
    if (contentKey) e2ee::wipe(*contentKey);
    // requireLinkFingerprint runs before the context is kept, so a key that does not match the
    // link's fingerprint stops the download before any byte moves.
    if (context && linkFingerprint) {
      e2ee::requireLinkFingerprint(*context, *linkFingerprint, e2ee::CryptoInterface());
    }
    if (!context) {
      // Writing ciphertext as if it were the file would hand the user corrupted data.
      throw QbmError(
          "The link announces end-to-end encryption, but the sender offers no encryption data");
    }
    if (info.isUploadMode) print("✓ Encryption key verified successfully");
    encryption_ = makeEncryptionContext(*e2eeClient_, std::move(*context));
    request.encryption = &*encryption_;
  }
  if (!info.supportsWebRTC) {
    print("WebRTC not supported, using HTTP download...");
    return downloadViaHTTP(request, false);
  }
  if (kernel::envFlag("DISABLE_WEBRTC")) {
    // The user's own choice: nothing is missing, so nothing is reported as unsupported.
    print("WebRTC turned off (DISABLE_WEBRTC), using HTTP download...");
    return downloadViaHTTP(request, false);
  }
  print("Attempting WebRTC download...");
  // The attempt's display goes on into the fallback; whatever ends both early closes it.
  progress::ProgressFinisher finisher(progress_);
  std::exception_ptr webRTCError;
  try {
    // Any std::exception from the WebRTC attempt is kept and handed to the fallback; other thrown
    // types propagate.
    return _downloadViaWebRTC(request);
  } catch (const std::exception& e) {
    logger_->debug("WebRTC download failed: {}", e.what());
    webRTCError = std::current_exception();
  }
  return fallbackToHTTP(request, webRTCError);
}

std::string WebRTCDownloader::fallbackToHTTP(const TransferRequest& request,
                                              const std::exception_ptr& error) {
  // With the fallback turned off, the original WebRTC exception is rethrown as is.
  if (disableHttpFallback_) {
    logger_->debug("HTTP fallback disabled via DISABLE_HTTP_FALLBACK - re-raising WebRTC error");
    std::rethrow_exception(error);
  }
  if (progress_) {
    updateProgressStatus(STATUS_HTTP_FALLBACK);
  } else {
    // Without a display left by the WebRTC attempt, the size is fetched just for a new one. A
    // failure is only logged and gives a display of unknown size.
    std::uint64_t size = 0;
    try {
      size =
          getRemoteMetadata(request.info->baseURL, createAuthHeaders(request.credentials), false)
              .first;
    } catch (const std::exception& e) {
      logger_->debug("Metadata for the fallback display failed: {}", e.what());
    }
    ensureProgress(size, STATUS_HTTP_FALLBACK, 0);
  }
  progress::ProgressFinisher finisher(progress_);
  try {
    // forceResume keeps whatever bytes the WebRTC attempt already wrote instead of replacing them.
    std::string path = downloadViaHTTP(request, true);
    finisher.complete();
    return path;
  } catch (const FolderChangedException& e) {
    // A changed folder is rethrown under its own type so the combined "both failed" message does
    // not hide it.
    throw FolderChangedException(e.what());
  } catch (const std::exception& e) {
    std::throw_with_nested(
        QbmError(fmt::format("Both WebRTC and HTTP downloads failed. WebRTC: {}. HTTP: {}",
                             describe(error), e.what())));
  }
}

std::string WebRTCDownloader::downloadViaHTTP(const TransferRequest& request, bool forceResume) {
  URLInfo parsed;
  const URLInfo* info = request.info;
  if (info == nullptr) {
    parsed = extractURLInfo(request.link, request.credentials);
    info = &parsed;
  }
  // When a display already exists, its owner (the fallback) finishes it; this call only relabels
  // and advances it.
  const bool ownsProgress = !progress_;
  const std::string bodyURL =
      info->isGenericURL ? request.link : buildURL(info->baseURL, "download");
  if (!ownsProgress) updateProgressStatus(STATUS_METADATA);

  const net::Headers headers = makeHeaders(request.credentials);
  RemoteItem remote;
  try {
    remote = getRemoteItem(info->isGenericURL ? request.link : info->baseURL, headers,
                            info->isGenericURL);
  } catch (const net::HttpStatusError& e) {
    if (e.status() == 404) std::throw_with_nested(QbmError("File not found or expired"));
    throw QbmError(fmt::format("Failed to get file metadata: HTTP {}", e.status()));
  } catch (const std::exception& e) {
    std::throw_with_nested(QbmError(fmt::format("Failed to get file metadata: {}", e.what())));
  }

  const std::string outputFile = resolveOutputPath(request.outputPath, remote.name);
  std::uint64_t position = handleResumeLogic(outputFile, remote, request.resume || forceResume);
  // Example: with 65536-byte chunks and 150000 bytes saved, the 18928 bytes past the boundary are
  // cut, so the file is truncated to 131072.
  if (const std::uint64_t chunk = request.encryption ? request.encryption->chunkSize : 0;
      chunk > 0 && position < remote.size && position % chunk != 0) {
    // Sealed chunks open only whole: restart at the last chunk boundary.
    position -= position % chunk;
    fs::resize_file(outputFile, position);
  }
  std::error_code existsError;
  // position reaches the size only when handleResumeLogic found a complete file.
  if (remote.sizeKnown && fs::exists(outputFile, existsError) && position >= remote.size) {
    return finishAlreadyComplete(remote.size, outputFile);
  }
  if (position > 0 && ownsProgress) {
    print(fmt::format("Resuming download from {} / {}", util::formatSize(double(position)),
                      util::formatSize(double(remote.size))));
  }
  if (!ownsProgress) {
    updateProgressStatus(STATUS_HTTP_DOWNLOAD);
    if (progress_->bytesTransferred() < position) progress_->update(position);
  } else {
    ensureProgress(remote.size, STATUS_HTTP_DOWNLOAD, position);
  }
  progress::ProgressFinisher finisher(progress_, ownsProgress);

  receiveBody(request, bodyURL, outputFile, position, remote, ownsProgress);

  const std::uint64_t finalSize = fs::file_size(outputFile);
  // The length check is skipped for generic URLs, whose announced size may be missing or differ
  // from what arrives.
  if (!info->isGenericURL && remote.sizeKnown && finalSize != remote.size) {
    throw QbmError(fmt::format("Download incomplete: {} != {} bytes", finalSize, remote.size));
  }
  // A finished file no longer needs its record; the record is kept only while a file is partial.
  forgetValidator(outputFile);
  if (progress_) progress_->update(finalSize, true, STATUS_HTTP_FALLBACK);
  finisher.complete();
  return outputFile;
}

std::uint64_t WebRTCDownloader::receiveBody(const TransferRequest& request,
                                            const std::string& bodyURL,
                                            const std::string& outputFile, std::uint64_t position,
                                            RemoteItem& remote, bool ownsProgress) {
  const URLInfo& info = *request.info;
  const net::Headers headers = makeHeaders(request.credentials);
  std::unique_ptr<BodyDecryptor> decryptor;
  // The decryptor is created for the starting offset, which the chunk alignment in downloadViaHTTP
  // has already moved to a chunk boundary.
  if (request.encryption && request.encryption->createHTTPDecryptor) {
    decryptor = request.encryption->createHTTPDecryptor(position);
  }
  std::unique_ptr<StatusWatcher> watcher;
  // Only share links have a status endpoint to watch.
  if (!info.isGenericURL) {
    watcher = std::make_unique<StatusWatcher>(buildURL(info.baseURL, "status"), headers);
  }

  const std::size_t blockSize = static_cast<std::size_t>(settings::TRANSFER_CHUNK_SIZE());
  std::vector<std::uint8_t> block;
  block.reserve(blockSize);
  std::unique_ptr<OutputFile> file;
  std::uint64_t total = position;

  // The bytes already saved belong to this validator; the server continues them only while the
  // item still has it.
  std::optional<std::string> ifRange;
  if (position > 0) {
    // The saved record is preferred over the current validator, because it names the bytes on
    // disk. An empty result means neither exists, and If-Range is then left out.
    ifRange = rememberedValidator(outputFile).value_or(remote.validator.value_or(""));
  }
  if (ifRange && ifRange->empty()) ifRange.reset();

  // begin checks the answer's status and headers and opens the output. It runs as the response
  // arrives, or after the request if it has not run by then.
  auto begin = [&](long status, const net::Headers& answer) {
    if (status != 200 && status != 206) {
      throw HttpDownloadError(std::to_string(status));
    }
    auto header = [&answer](const char* name) -> std::optional<std::string> {
      const auto it = answer.find(name);
      return it == answer.end() ? std::nullopt : std::optional(it->second);
    };
    auto announcedLength = [&header]() -> std::optional<std::uint64_t> {
      const auto text = header("Content-Length");
      return text ? kernel::parseInteger<std::uint64_t>(*text) : std::nullopt;
    };
    // A 200 answer to a ranged request means a full body. Without If-Range that is an error; with
    // If-Range the item has changed, so counters, size, validator, decryptor and display all start
    // again from zero.
    if (position > 0 && status != 206) {
      if (!ifRange) {
        throw HttpDownloadError("Server does not support resume");
      }
      // If-Range failed: the item is another one now, and this body is all of it.
      print("The remote item changed since the partial download: starting over");
      position = 0;
      total = 0;
      const auto length = announcedLength();
      remote.size = length.value_or(0);
      remote.sizeKnown = length.has_value() && *length > 0;
      remote.validator = strongValidator(header("ETag"));
      if (request.encryption && request.encryption->createHTTPDecryptor) {
        decryptor = request.encryption->createHTTPDecryptor(0);
      }
      if (progress_) {
        finishProgress(false);
        ensureProgress(remote.size, STATUS_HTTP_DOWNLOAD, 0);
      }
    } else if (position > 0 && !header("Content-Range")
                                    .value_or("")
                                    .starts_with(fmt::format("bytes {}-", position))) {
      throw HttpDownloadError("the server resumed at another position");
    }
    // For a generic URL of unknown size, a 206 answer's Content-Length covers only the rest. With
    // position 1000 and Content-Length 4000, the total becomes 5000 and an owned display is
    // rebuilt with it.
    if (info.isGenericURL && remote.size == 0) {
      if (const auto announced = announcedLength(); announced && *announced > 0) {
        remote.size = *announced + position;
        if (ownsProgress) {
          finishProgress(false);
          ensureProgress(remote.size, STATUS_HTTP_DOWNLOAD, position);
        }
      }
    }
    // Bytes move from here on: the bar carries the label of a running transfer, the same one
    // the peer-to-peer path shows, so a fallback does not rename a download under way.
    updateProgressStatus(STATUS_DOWNLOADING);
    // A fresh body is remembered by its validator before its first byte is written.
    if (position == 0) rememberValidator(outputFile, strongValidator(header("ETag")));
    file = std::make_unique<OutputFile>(outputFile, position > 0);
  };
  auto writeBlock = [&](std::span<const std::uint8_t> data) {
    // The watcher is checked before every write, so an error the sender reports stops the transfer
    // before more bytes land in the file.
    if (watcher) {
      if (auto reported = watcher->takeError()) {
        watcher->stop();
        std::rethrow_exception(reported);
      }
    }
    // An empty block, such as the final flush with nothing left over, still checks the watcher but
    // writes nothing.
    if (data.empty()) return;
    if (decryptor) {
      const std::span<const std::uint8_t> plain = decryptor->decrypt(data);
      file->write(plain);
      total += plain.size();
    } else {
      file->write(data);
      total += data.size();
    }
    if (progress_) progress_->update(total, false, STATUS_HTTP_FALLBACK);
  };

  net::ClientOptions options;
  options.connectTimeout = 10s;
  // readTimeout limits a stall in the body, apart from the connection limit.
  options.readTimeout = 30s;
  net::HttpClient client(options);
  net::HttpRequest get;
  get.url = bodyURL;
  get.headers = headers;
  // An open-ended range from the saved length, e.g. position 1000 asks for bytes 1000 onwards.
  if (position > 0) get.range = std::make_pair(position, std::nullopt);
  if (ifRange) {
    // Erasing first leaves exactly one If-Range header, even if the caller's headers carried one.
    get.headers.erase("If-Range");
    get.headers.emplace("If-Range", *ifRange);
  }
  get.onResponse = begin;
  // Incoming data is regrouped into blocks of blockSize. With 64 KiB blocks and an empty buffer, a
  // 100 KiB piece writes 64 KiB straight through and buffers the remaining 36 KiB.
  get.sink = [&](std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      const std::size_t take = std::min(blockSize - block.size(), data.size());
      if (take == blockSize && block.empty()) {
        writeBlock(data.first(take));  // a whole block straight from curl's buffer
      } else {
        block.insert(block.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        if (block.size() == blockSize) {
          writeBlock(block);
          block.clear();
        }
      }
      data = data.subspan(take);
    }
    return true;
  };

  try {
    const net::HttpResponse response = client.request(get);
    // If begin never ran, it runs now on the final status and headers, so a bad status still
    // throws and the output is still opened.
    if (!file) begin(response.status, response.headers);
    // The last partial block is written; by this point it holds fewer than blockSize bytes.
    writeBlock(block);
    if (decryptor) {
      // The decryptor may hold back bytes until the end of the stream; flush returns them so they
      // are written and counted.
      const std::span<const std::uint8_t> rest = decryptor->flush();
      file->write(rest);
      total += rest.size();
      if (progress_) progress_->update(total, false, STATUS_HTTP_FALLBACK);
    }
  } catch (const FolderChangedException&) {
    throw;
  } catch (const HttpDownloadError&) {
    throw;
  } catch (const ConnectionError& e) {
    // A sender that aborts (a changed folder) cuts the body; its own report says why.
    if (watcher) {
      // A cut connection may come from a sender that aborted on purpose. The watcher's final check
      // turns the sender's own report, such as a changed folder, into the thrown error.
      if (auto reported = watcher->finalCheck()) std::rethrow_exception(reported);
    }
    std::throw_with_nested(
        QbmError(fmt::format("Network error during HTTP download: {}", e.what())));
  } catch (const std::exception& e) {
    // Every other failure is wrapped as an HTTP download error, with the cause nested inside it.
    std::throw_with_nested(HttpDownloadError(e.what()));
  }
  return total;
}

}  // namespace qbm::download
