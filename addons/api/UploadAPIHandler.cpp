/*
 * Provides an API handler for long uploads that sends each request on its own client, using TCP
 * keepalive and a user timeout to detect a stalled transfer. StallTransportSettings reads
 * overrides of the defaults from the environment, and calculateStallTimeoutMs derives a timeout
 * from a chunk size. stallResilientClientOptions turns that timeout into socket options and retry
 * limits. The handler merges these with the request's own time-outs and proxy, sends through the
 * inherited send, and throws ServerReturnError when the reply is not JSON.
 */
#include "addons/api/UploadAPIHandler.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "kernel/Environment.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"

namespace qbm::addons::api {
namespace {

using namespace std::chrono_literals;

constexpr int KEEPALIVE_IDLE_SECONDS = 30;
constexpr int KEEPALIVE_INTERVAL_SECONDS = 10;
constexpr int KEEPALIVE_PROBES = 3;
constexpr double ONE_MB = 1'048'576.0;
constexpr std::size_t LOGGED_BODY_CHARACTERS = 200;

// The whole text must parse, so "12s" or " 12" fall back, as does an unset or empty variable.
template <typename T>
T envNumber(const char* name, T fallback) {
  const auto text = kernel::envNonEmpty(name);
  if (!text) return fallback;
  T value{};
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return fallback;
  return value;
}

void setIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    throw std::system_error(errno, std::generic_category(), "setsockopt");
  }
}

}  // namespace

StallTransportSettings StallTransportSettings::fromEnvironment() {
  StallTransportSettings settings;
  // A negative minimum is clamped to 0.
  settings.minStallTimeoutSeconds = std::max<std::int64_t>(
      0, envNumber("UPLOAD_DEFAULT_MIN_STALL_TIMEOUT_SECONDS", settings.minStallTimeoutSeconds));
  const double speed =
      envNumber("UPLOAD_DEFAULT_STALL_SPEED_THRESHOLD_MBPS", settings.stallSpeedThresholdMBps);
  // Zero, negative, infinite and NaN speeds keep the default, since calculateStallTimeoutMs
  // divides by this speed.
  if (std::isfinite(speed) && speed > 0) settings.stallSpeedThresholdMBps = speed;
  // The flag is read only when the variable exists, so leaving it unset keeps the default.
  if (kernel::envText("UPLOAD_STALL_RESILIENT_TRANSPORT")) {
    settings.resilient = kernel::envFlag("UPLOAD_STALL_RESILIENT_TRANSPORT");
  }
  return settings;
}

std::chrono::milliseconds calculateStallTimeoutMs(std::optional<std::uint64_t> chunkSize,
                                                  const StallTransportSettings& settings) {
  double seconds = static_cast<double>(settings.minStallTimeoutSeconds);
  if (chunkSize) {
    // Uses the time one chunk takes at the threshold speed when that is longer than the minimum:
    // 64 MiB at 1 MB/s is 64 s, giving 64000 ms.
    seconds = std::max(
        seconds, static_cast<double>(*chunkSize) / (settings.stallSpeedThresholdMBps * ONE_MB));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

net::ClientOptions stallResilientClientOptions(std::chrono::milliseconds stallTimeout,
                                               bool resilient) {
  net::ClientOptions options;
  // Clamped to the int range because setsockopt receives the value as an int.
  const auto userTimeout = static_cast<unsigned>(
      std::min<std::int64_t>(stallTimeout.count(), std::numeric_limits<int>::max()));
  // Applied to a socket descriptor; any setsockopt failure throws std::system_error.
  options.socketOptions = [userTimeout](int fd) {
    setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    // An idle connection is first probed after 30 s and then every 10 s, and is dropped after 3
    // unanswered probes, about 60 s in all.
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_SECONDS);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_SECONDS);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_PROBES);
#ifdef __linux__
    // Sent data left unacknowledged (or a window kept shut) this long drops the connection.
    setIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(userTimeout));
#endif
  };
  if (resilient) {
    // Two retries at most: one after a failed connect, one after a failed read (only for the
    // methods that carry chunks); statuses are answers. No wait before the first, 1 s before the
    // second.
    options.retry.attempts = 3;
    // An empty status list means no reply status triggers a retry.
    options.retry.statuses.clear();
    options.retryLimits.connectRetries = 1;
    options.retryLimits.readRetries = 1;
    options.retryLimits.readRetryMethods = {"PUT", "POST"};
    options.retryLimits.firstRetryImmediate = true;
    options.retry.backoff = 1s;
    options.minTls = net::TlsVersion::V1_2;
    options.maxTls = net::TlsVersion::V1_2;
  } else {
    // A single attempt means no retries.
    options.retry.attempts = 1;
  }
  return options;
}

UploadAPIHandler::UploadAPIHandler(std::optional<std::uint64_t> chunkSize,
                                   std::optional<std::chrono::milliseconds> stallTimeoutMs,
                                   std::string baseUrl, StallTransportSettings settings)
    : DefaultAPIHandler(std::move(baseUrl)),
      chunkSize_(chunkSize),
      stallTimeout_(stallTimeoutMs ? *stallTimeoutMs
                                   : calculateStallTimeoutMs(chunkSize, settings)),
      resilient_(settings.resilient) {}

nlohmann::json UploadAPIHandler::handle(std::string_view method, const std::string& endpoint,
                                        const settings::RequestOptions& options,
                                        net::HttpClient* /*session*/) {
  // An endpoint that starts with "http" is taken as the full URL, skipping the base address and
  // namespace.
  const std::string url = endpoint.starts_with("http") ? endpoint : buildURL(endpoint, options.ns);
  net::ClientOptions clientOptions = stallResilientClientOptions(stallTimeout_, resilient_);
  // Only the time-outs and the proxy come from the request; the socket options, retries and TLS
  // bounds stay as the stall settings chose them.
  const net::ClientOptions timeouts = DefaultAPIHandler::clientOptions(options, url);
  clientOptions.connectTimeout = timeouts.connectTimeout;
  clientOptions.readTimeout = timeouts.readTimeout;
  clientOptions.proxy = timeouts.proxy;
  // Its own client: no connection is shared with another request.
  net::HttpClient client(std::move(clientOptions));
  const net::HttpRequest request = buildRequest(method, url, options);
  const net::HttpResponse response = send(client, request);
  try {
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::parse_error&) {
    // Only the query-free URL and the first 200 characters of the body are logged.
    kernel::getLogger("API")->debug("Upload reply is not JSON: {} {} status {} type {}: {}",
                                    request.method, url.substr(0, url.find('?')), response.status,
                                    response.header("Content-Type").value_or(""),
                                    response.body.substr(0, LOGGED_BODY_CHARACTERS));
    throw ServerReturnError("Server return error");
  }
}

}  // namespace qbm::addons::api
