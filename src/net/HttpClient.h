#pragma once
// The program's one HTTP client, a thin wrapper over a libcurl easy handle.
//
// Owns one CURL easy handle (and with it the connection cache, so repeated requests to the same
// host reuse the connection: a session). Not thread-safe: one HttpClient per thread; create as
// many as needed, they share nothing.
//
// Proxies come from HTTPS_PROXY / HTTP_PROXY (either case; socks5h:// included) and NO_PROXY.
// Trusted CAs come from SSL_CERT_FILE when it is set. Names ending in ".localhost" resolve to
// loopback. Transport failures (refused, unresolvable, TLS, time-outs, a connection cut
// mid-body) throw qbm::ConnectionError; HTTP error statuses are answers, not exceptions.
// A request blocked in the transfer ends with qbm::UserInterrupt once shutdown is requested.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/Errors.h"

namespace qbm::net {

// Header names compare case-insensitively (RFC 9110 section 5.1).
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// libcurl, which every request needs and which is opened on the first one, is not installed (or is
// not libcurl); what() says which file and why. Thrown by every request while that lasts.
class CurlUnavailableError : public QbmError {
 public:
  using QbmError::QbmError;
};

// A received HTTP error status, for callers that want one (see HttpResponse::raiseForStatus).
class HttpStatusError : public QbmError {
 public:
  HttpStatusError(long status, const std::string& message) : QbmError(message), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

enum class TlsVersion { Default, V1_2, V1_3 };

// When a request is tried again: only after a transport failure or one of `statuses`, and only
// while no body byte has been handed to the caller's sink.
struct RetryPolicy {
  int attempts = 1;                        // total tries, 1 = no retry
  std::chrono::milliseconds backoff{500};  // doubled after each try
  std::vector<long> statuses{502, 503, 504};
};

// Finer limits on the retries of a RetryPolicy after transport failures. A connect failure ended
// the try before the request could leave (resolution, TCP connect, TLS handshake); a read
// failure came later, so the server may have seen the request.
struct RetryLimits {
  std::optional<int> connectRetries;  // unset = only the policy's `attempts` limits
  std::optional<int> readRetries;
  // Methods whose read failures are retried; empty = every method.
  std::vector<std::string> readRetryMethods;
  // The first retry follows at once; the policy's `backoff` applies from the second one on.
  bool firstRetryImmediate = false;
};

struct ClientOptions {
  std::chrono::milliseconds connectTimeout{10'000};
  // The transfer fails when less than one byte arrives within this time (read silence).
  std::chrono::milliseconds readTimeout{30'000};
  // Whole-request limit; zero = none.
  std::chrono::milliseconds totalTimeout{0};
  std::string userAgent;  // empty = "qbm/<version>"
  TlsVersion minTls = TlsVersion::Default;
  TlsVersion maxTls = TlsVersion::Default;
  bool verifyTls = true;
  std::optional<std::string> caFile;  // default: SSL_CERT_FILE when set
  // Overrides the environment's proxy; "" disables proxies.
  std::optional<std::string> proxy;
  RetryPolicy retry;
  RetryLimits retryLimits;
  // Called with each new socket before it connects (TCP_NODELAY, buffer sizes, ...).
  std::function<void(int fd)> socketOptions;
  // A transfer in progress ends with qbm::UserInterrupt once shutdown is requested.
  bool interruptible = true;
  // Cookies received (name and value; attributes ignored) are sent back on this client's later
  // requests: the cookie jar of a short session with one site.
  bool cookies = false;
};

// One part of a multipart/form-data body: inline data, or a file streamed from disk.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filePath;
  std::optional<std::string> fileName;
  std::optional<std::string> contentType;
  // Set: sent instead of `data`, without a copy; the bytes must outlive request().
  std::optional<std::string_view> dataView{};
};

// Receives the body in pieces as it arrives; answer false to stop the transfer early (the
// request then returns normally with the bytes received so far).
using BodySink = std::function<bool(std::span<const std::uint8_t>)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;                      // sent as is; set Content-Type in headers
  // Set: sent instead of `body`, without a copy (large bodies such as upload chunks); the bytes
  // must outlive request(). Every try sends them again from the start.
  std::optional<std::string_view> bodyView{};
  std::vector<MultipartPart> multipart;  // non-empty: multipart/form-data body
  // Range: bytes=first-[last]
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> range;
  // Default: follow for every method except HEAD.
  std::optional<bool> followRedirects;
  std::optional<std::chrono::milliseconds> readTimeout;  // overrides the client's
  std::optional<std::chrono::milliseconds> totalTimeout;
  BodySink sink;  // set: the body goes here and HttpResponse::body stays empty
  // Called once with the final response's status and headers before its first body byte
  // reaches the sink (so a caller can refuse an error page before writing anything); throw to
  // abort the transfer.
  std::function<void(long status, const Headers& headers)> onResponse;
  std::optional<RetryPolicy> retry;  // overrides the client's
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // of the final response (after redirects)
  std::string body;
  std::string effectiveUrl;
  std::uint64_t bytesReceived = 0;  // body bytes, whether buffered or streamed

  std::optional<std::string> header(const std::string& name) const;
  bool ok() const { return status >= 200 && status < 300; }
  // Throws HttpStatusError "HTTP {status} for {url}" unless the status is 2xx.
  const HttpResponse& raiseForStatus() const;
  // The body parsed as JSON; throws qbm::ServerReturnError when it is not JSON.
  nlohmann::json json() const;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse request(const HttpRequest& request);

  HttpResponse get(const std::string& url, Headers headers = {});
  HttpResponse head(const std::string& url, Headers headers = {});
  // POST of `body` serialized compactly with Content-Type application/json.
  HttpResponse postJson(const std::string& url, const nlohmann::json& body, Headers headers = {});
  // GET streamed to `sink`, from byte `from` on when non-zero.
  HttpResponse download(const std::string& url, const BodySink& sink, std::uint64_t from = 0,
                        Headers headers = {});

  const ClientOptions& options() const { return options_; }

 private:
  struct Impl;
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// The proxy the client uses for `url` from the environment: HTTPS_PROXY for https (then
// https_proxy), HTTP_PROXY for http (then http_proxy); ALL_PROXY as a last resort.
std::optional<std::string> proxyFromEnvironment(std::string_view url);

}  // namespace qbm::net
