/*
 * Picks a tunnel server from the service's JSON list. Records are first filtered to plain host
 * names, then probed by timed TCP connects on a pool of worker threads. The first record whose
 * latency is within the threshold and whose HTTPS GET succeeds wins. Workers share an atomic index
 * into the candidate vector, an atomic found flag and a mutex-guarded result, and each probe
 * writes its latency into its own record. When nothing wins, the records with a measured latency
 * are validated in ascending latency order, and running out of them throws ConnectionError.
 */
#include "addons/features/TunnelSelection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "addons/api/DefaultAPIHandler.h"
#include "kernel/Errors.h"
#include "kernel/Integer.h"
#include "kernel/Logging.h"
#include "kernel/UniqueFd.h"
#include "settings/SettingsGetter.h"
#include "tunnel/TunnelConnection.h"
#include "tunnel/TunnelHttp.h"

namespace qbm::addons::features {
namespace {

using Clock = std::chrono::steady_clock;
// Thrown when no record survives filtering, or when neither the concurrent pass nor the
// latency-ordered fallback finds a validated tunnel.
constexpr const char* NO_SERVER = "Cannot connect to any Quillbeam server.";
constexpr const char* NO_TUNNELS =
    "Unable to get avaliable tunnels, due to server configuration or no tunnels available at this "
    "time.";
constexpr std::size_t MAX_LOGGED_DOMAIN = 80;

kernel::Logger logger() { return kernel::getLogger("TunnelSelection"); }

// A service-supplied text for a log line: quoted, control characters escaped, bounded.
std::string printable(const nlohmann::json& value) {
  // ensure_ascii escapes non-ASCII characters and error_handler replace substitutes invalid UTF-8
  // instead of throwing, so any JSON value can be dumped for a log line.
  std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  // Example: a 100-character dump keeps its first 80 characters plus "...", 83 characters in all.
  if (text.size() > MAX_LOGGED_DOMAIN) text = text.substr(0, MAX_LOGGED_DOMAIN) + "...";
  return text;
}

bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// One connect attempt to `address` within `deadline`; true when it completed.
bool connectWithin(const sockaddr* address, socklen_t length, Clock::time_point deadline) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can be bounded by
  // poll against the deadline.
  kernel::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), address, length) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd waiting{fd.get(), POLLOUT, 0};
    // Waits in slices of at most one second and recomputes what is left of the deadline on each
    // pass, so an EINTR wakeup only repeats the loop and does not extend the total wait.
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return false;
    }
    // POLLOUT means the connect finished, not that it succeeded; SO_ERROR holds the outcome, and a
    // refused connection leaves it nonzero so the attempt counts as failed.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return false;
    }
  }
  ::shutdown(fd.get(), SHUT_RD);
  return true;
}

// Splits an optional ":port" off the domain: "host" probes port 443 and "host:8443" probes 8443,
// both with getLatency's default timeout.
std::optional<double> probeDomain(const std::string& domain) {
  const auto target = tunnel::splitHostPort(domain);
  return getLatency(target.host, target.port.value_or(443));
}

// Valid means tunnelHttpGet of the domain's root returned within its 5-second limit without
// throwing; the response itself is discarded, and a thrown error is logged and gives false.
bool validateDomain(const std::string& domain) {
  if (domain.empty()) return false;
  try {
    (void)tunnel::tunnelHttpGet(fmt::format("https://{}/", domain), std::chrono::seconds(5));
    return true;
  } catch (const std::exception& error) {
    logger()->error("Unable to validate {} tunnel => {}.", domain, error.what());
    return false;
  }
}

std::string domainOf(const nlohmann::json& record) {
  return record.value("domain", std::string());
}

// The records worth probing: objects whose "domain" is a plain host name, at most
// MAX_TUNNEL_RECORDS of them.
std::vector<nlohmann::json> usableRecords(const nlohmann::json& records) {
  std::vector<nlohmann::json> usable;
  for (const auto& record : records) {
    // Checked before the next record is examined, so the warning fires only when a further record
    // exists beyond the accepted ones; skipped records don't count toward the limit.
    if (usable.size() == MAX_TUNNEL_RECORDS) {
      logger()->warn("The tunnel list holds more than {} records; the rest are ignored",
                     MAX_TUNNEL_RECORDS);
      break;
    }
    // end() stands for a missing domain; for a non-object or a missing domain, the warning logs
    // the whole record instead of the domain value.
    const auto domain = record.is_object() ? record.find("domain") : record.end();
    if (!record.is_object() || domain == record.end() || !domain->is_string() ||
        !isPlainTunnelDomain(domain->get<std::string>())) {
      logger()->warn("Skipping a tunnel record whose domain is not a host name: {}",
                     printable(record.is_object() && domain != record.end() ? *domain : record));
      continue;
    }
    usable.push_back(record);
  }
  return usable;
}

}  // namespace

std::optional<double> getLatency(const std::string& host, std::uint16_t port,
                                 std::chrono::milliseconds timeout) {
  // The clock starts before name resolution, so the reported latency includes getaddrinfo time,
  // and the deadline is measured from the same point, so slow resolution leaves less time for
  // connecting.
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  try {
    bool connected = false;
    // Names accepted by isLocalhostName skip resolution and connect straight to the IPv4 loopback
    // address 127.0.0.1.
    if (tunnel::isLocalhostName(host)) {
      sockaddr_in loopback{};
      loopback.sin_family = AF_INET;
      loopback.sin_port = htons(port);
      loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected =
          connectWithin(reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback, deadline);
    } else {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const std::string service = std::to_string(port);
      // The hints name no address family, so both IPv4 and IPv6 results can come back; a
      // resolution failure is logged with its gai_strerror text and yields nothing.
      if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        logger()->debug("Latency probe of {}:{}: {}", host, port, ::gai_strerror(rc));
        return std::nullopt;
      }
      // Tries the resolved addresses in order until one connects; all share one deadline, so a
      // slow first address shortens the time left for the rest.
      for (const addrinfo* entry = found; entry != nullptr && !connected; entry = entry->ai_next) {
        connected = connectWithin(entry->ai_addr, entry->ai_addrlen, deadline);
      }
      ::freeaddrinfo(found);
    }
    if (!connected) {
      logger()->debug("Latency probe of {}:{} failed or timed out", host, port);
      return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  } catch (const std::exception& error) {
    logger()->debug("Latency probe of {}:{}: {}", host, port, error.what());
    return std::nullopt;
  }
}

bool isPlainTunnelDomain(std::string_view domain) {
  // rfind picks the last colon, so "a.example:8080" splits into host "a.example" and port "8080";
  // with two colons the host part keeps a colon and then fails the label check.
  if (const auto colon = domain.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = domain.substr(colon + 1);
    // Only one to five digits pass, so signs, spaces and an empty port are refused before parsing;
    // parsePort judges the digit string, and port 0 is refused after it.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const auto value = kernel::parsePort(port);
    if (!value || *value == 0) return false;
    domain = domain.substr(0, colon);
  }
  // 253 is the DNS length limit for a name written without its trailing dot; a trailing dot is
  // refused anyway because it leaves an empty last label.
  if (domain.empty() || domain.size() > 253) return false;
  std::size_t labelStart = 0;
  // Runs one index past the end so the final label is closed like the others; for example "a..b"
  // has an empty middle label and "-x.com" starts with '-', so both give false.
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      const std::string_view label = domain.substr(labelStart, i - labelStart);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
      }
      labelStart = i + 1;
    } else if (!isLabelCharacter(domain[i])) {
      return false;
    }
  }
  return true;
}

nlohmann::json selectLowLatencyTunnel(const nlohmann::json& records, double latencyThresholdMs,
                                      const LatencyProbe& probe, const TunnelValidator& validate) {
  // An empty candidate list, including one where every record was skipped, throws before any
  // thread starts.
  std::vector<nlohmann::json> candidates = usableRecords(records);
  if (candidates.empty()) throw ConnectionError(NO_SERVER);

  std::mutex mutex;
  std::optional<nlohmann::json> good;  // guarded by mutex
  std::atomic<bool> found{false};
  std::atomic<std::size_t> next{0};
  // Each worker claims the next index with fetch_add, so each candidate is probed by at most one
  // thread, and the vector isn't resized while workers hold references into it.
  const auto worker = [&] {
    for (;;) {
      // A probe that has not started yet is cancelled once a good tunnel is known.
      if (found.load()) return;
      const std::size_t index = next.fetch_add(1);
      if (index >= candidates.size()) return;
      nlohmann::json& record = candidates[index];
      const std::string domain = domainOf(record);
      const std::optional<double> latency = probe(domain);
      {
        std::lock_guard lock(mutex);
        // A failed probe stores JSON null, so after the join a numeric "latency" marks exactly the
        // probes that connected.
        record["latency"] = latency ? nlohmann::json(*latency) : nlohmann::json();
      }
      // Slow or failed probes, and fast ones that finish after another worker has already won,
      // skip validation here.
      if (!latency || *latency > latencyThresholdMs || found.load()) continue;
      if (!validate(domain)) continue;
      std::lock_guard lock(mutex);
      // Two workers can pass validation at the same time; the first to take the lock wins and the
      // other's record is dropped.
      if (!good) {
        good = record;
        found.store(true);
      }
    }
  };
  std::vector<std::thread> workers;
  // No more threads than candidates: 3 records start 3 workers, while 20 records start
  // MAX_PROBE_WORKERS.
  const std::size_t count = std::min(MAX_PROBE_WORKERS, candidates.size());
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers.emplace_back(worker);
  for (auto& thread : workers) thread.join();
  if (good) return *good;

  // Reached only when no record passed both the threshold and validation; found then stayed false,
  // so every candidate was probed.
  std::vector<nlohmann::json> reachable;
  for (const auto& record : candidates) {
    if (record.contains("latency") && record["latency"].is_number()) reachable.push_back(record);
  }
  // stable_sort keeps list order among equal latencies. Example with threshold 40: latencies 55,
  // 30 (validation failed) and 70 give the order 30, 55, 70, and the 30 ms record is validated
  // again before 55 is tried.
  std::stable_sort(reachable.begin(), reachable.end(), [](const auto& a, const auto& b) {
    return a["latency"].template get<double>() < b["latency"].template get<double>();
  });
  for (const auto& record : reachable) {
    if (validate(domainOf(record))) return record;
  }
  throw ConnectionError(NO_SERVER);
}

nlohmann::json getLowLatencyTunnel(std::uint64_t size, double latencyThresholdMs) {
  nlohmann::json reply;
  try {
    settings::RequestOptions options;
    // The requested size goes out as the "size" query parameter of the "tunnels" request on the
    // "default" API handler.
    options.params = {{"size", size}};
    reply = settings::SettingsGetter::getInstance().getAPIHandler("default")->get("tunnels",
                                                                                  options);
  } catch (const api::ServiceStatusError& error) {
    // The service explains an empty list with {"message": ...} and an error status.
    const auto body = nlohmann::json::parse(error.body(), nullptr, false);
    // Parsing with exceptions off yields a discarded value for a body that isn't JSON, which is
    // not an object, so such a body rethrows the original ServiceStatusError.
    if (body.is_object() && body.contains("message") && body["message"].is_string()) {
      throw ConnectionError(body["message"].get<std::string>());
    }
    throw;
  }
  if (reply.is_object() && reply.contains("message")) {
    // A non-string message is passed on as its JSON text; for example {"message": 5} throws
    // ConnectionError "5".
    throw ConnectionError(reply["message"].is_string() ? reply["message"].get<std::string>()
                                                       : reply["message"].dump());
  }
  // A reply that is an object without "message", a scalar or an empty array ends here with
  // NO_TUNNELS.
  if (!reply.is_array() || reply.empty()) throw ConnectionError(NO_TUNNELS);
  return selectLowLatencyTunnel(reply, latencyThresholdMs, probeDomain, validateDomain);
}

}  // namespace qbm::addons::features
