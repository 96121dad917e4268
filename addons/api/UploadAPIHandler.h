#pragma once
// The transport of chunk and commit uploads: a plain API handler that opens a fresh client for
// every request, configured to notice a peer that stops acknowledging data (keep-alive probing
// and, on Linux, TCP_USER_TIMEOUT scaled to the chunk size), with a small retry budget of its
// own and TLS pinned to 1.2.
//
// Thread-safety: immutable after construction; shared by all upload workers without locking.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "addons/api/DefaultAPIHandler.h"

namespace qbm::addons::api {

// The transport's settings, read from the environment (an unreadable value keeps the default).
struct StallTransportSettings {
  // UPLOAD_DEFAULT_MIN_STALL_TIMEOUT_SECONDS: the floor of the stall time-out.
  std::int64_t minStallTimeoutSeconds = 180;
  // UPLOAD_DEFAULT_STALL_SPEED_THRESHOLD_MBPS: the slowest acceptable speed, MiB per second.
  double stallSpeedThresholdMBps = 1.0;
  // UPLOAD_STALL_RESILIENT_TRANSPORT (on unless set to anything but "True"): the retry budget
  // and TLS pinning below; off = no retries and the client's default TLS settings.
  bool resilient = true;

  static StallTransportSettings fromEnvironment();
};

// The time a chunk needs at the slowest acceptable speed, at least the floor, in milliseconds.
std::chrono::milliseconds calculateStallTimeoutMs(std::optional<std::uint64_t> chunkSize,
                                                  const StallTransportSettings& settings);

// Client options of one upload request: keep-alive idle 30 s, interval 10 s, 3 probes; on Linux
// TCP_USER_TIMEOUT = `stallTimeout`; the retry policy and TLS pinning when `resilient`.
net::ClientOptions stallResilientClientOptions(std::chrono::milliseconds stallTimeout,
                                               bool resilient);

class UploadAPIHandler : public DefaultAPIHandler {
 public:
  // The stall time-out is `stallTimeoutMs` when given, else computed from `chunkSize`.
  UploadAPIHandler(std::optional<std::uint64_t> chunkSize = std::nullopt,
                   std::optional<std::chrono::milliseconds> stallTimeoutMs = std::nullopt,
                   std::string baseUrl = {},
                   StallTransportSettings settings = StallTransportSettings::fromEnvironment());

  // An endpoint beginning with "http" is the URL itself; any other is built with the request's
  // namespace (upload callers pass ns = "" for "{SERVER}/{endpoint}"). A fresh client per call.
  nlohmann::json handle(std::string_view method, const std::string& endpoint,
                        const settings::RequestOptions& options,
                        net::HttpClient* session = nullptr) override;

  std::chrono::milliseconds stallTimeout() const { return stallTimeout_; }
  std::optional<std::uint64_t> chunkSize() const { return chunkSize_; }

 private:
  std::optional<std::uint64_t> chunkSize_;
  std::chrono::milliseconds stallTimeout_;
  bool resilient_;
};

}  // namespace qbm::addons::api
