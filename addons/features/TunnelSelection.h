#pragma once
// Choosing the tunnel server for a share from the service's list by measured latency: a TCP
// connect per record on up to 8 worker threads, the first record within the threshold that
// answers an HTTPS request wins; otherwise the reachable records are validated in latency order.
//
// Records come from the service, so a record is used only when its "domain" is a plain host
// name with an optional ":port" (no scheme, path, user info or other characters); the others
// are skipped with a warning. At most MAX_TUNNEL_RECORDS records are probed.
//
// Thread-safety: free functions; each call owns its workers and joins them before returning.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qbm::addons::features {

inline constexpr std::size_t MAX_TUNNEL_RECORDS = 32;
inline constexpr std::size_t MAX_PROBE_WORKERS = 8;
inline constexpr double DEFAULT_LATENCY_THRESHOLD_MS = 40.0;

// Milliseconds of a TCP connect to (host, port) within `timeout`, measured on a monotonic
// clock; nothing when it fails or times out. Names under ".localhost" are loopback.
std::optional<double> getLatency(const std::string& host, std::uint16_t port = 443,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

// True for "host" or "host:port" where host is a DNS name (letters, digits, '-', dots between
// labels) and port a number 1..65535.
bool isPlainTunnelDomain(std::string_view domain);

// The probe and the validation, replaceable for tests.
using LatencyProbe = std::function<std::optional<double>(const std::string& domain)>;
using TunnelValidator = std::function<bool(const std::string& domain)>;

// The selection over `records` (a JSON array of objects with "domain"). Throws ConnectionError
// "Cannot connect to any Quillbeam server." when no record is reachable and valid.
nlohmann::json selectLowLatencyTunnel(const nlohmann::json& records, double latencyThresholdMs,
                                      const LatencyProbe& probe, const TunnelValidator& validate);

// GET "api/tunnels?size={size}" from the service, then the selection with the real probe (TCP
// connect to the domain's port, 443 by default) and validation (any answer to "https://{domain}/"
// within 5 seconds). A reply with "message" or an empty list throws ConnectionError.
nlohmann::json getLowLatencyTunnel(std::uint64_t size,
                                   double latencyThresholdMs = DEFAULT_LATENCY_THRESHOLD_MS);

}  // namespace qbm::addons::features
