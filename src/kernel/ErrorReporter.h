#pragma once
// The error-reporting client: sends ERROR records and logged exceptions to the endpoint that
// SENTRY_DSN names.
//
// A DSN is an http(s) URL; its user part, when present, is the project key: it is sent in the
// "X-QBM-Report-Key" header and never appears in the posted URL or in any log. Each report is
// one JSON object POSTed to the DSN without its user part.
//
// Callers never block on the network: submit() only queues (bounded; the oldest report is
// dropped when full) and one background thread posts. flush() waits for the queue to drain up
// to a deadline; start() registers a flush at process exit, which prints nothing.
//
// Owns its sending thread and its transport. Thread-safety: every member may be called from any
// thread. The process-wide instance is never destroyed; the sending thread is joined at exit
// when the queue drains in time, else left to die with the process.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace qbm::kernel {

// How a report leaves the process. Injectable so tests and other builds can replace it. A
// transport initialises the libraries it uses in its constructor, so that their exit clean-up is
// registered before the reporter's and runs after the reporter's thread has ended.
class ReportTransport {
 public:
  virtual ~ReportTransport() = default;
  // POSTs `body` (application/json) to `url`; answers whether the endpoint accepted it (2xx).
  // Must not log through getLogger (that would report itself).
  virtual bool post(const std::string& url, const std::map<std::string, std::string>& headers,
                    const std::string& body) = 0;
  // Makes a post in progress on another thread return soon, and every later post fail at once.
  // Called at shutdown when the deadline passed, so the sending thread can be joined before the
  // process tears down the libraries it uses.
  virtual void cancel() {}
};

// Makes the transport start() uses when it is given none. The kernel holds no network code of
// its own: the program installs one (net's HTTP client) before the first report can be sent.
using ReportTransportFactory = std::function<std::unique_ptr<ReportTransport>()>;
void setReportTransportFactory(ReportTransportFactory factory);

// The parts of a DSN: where to post and the key to present.
struct ReportEndpoint {
  std::string url;  // scheme://host[:port]/path, no user part
  std::string key;  // may be empty
};
// Parses "scheme://[key@]host[:port][/path]" with scheme http or https; nothing otherwise.
std::optional<ReportEndpoint> parseDsn(const std::string& dsn);

class ErrorReporter {
 public:
  // The process-wide client.
  static ErrorReporter& instance();

  // (Re)starts reporting to `dsn` with `transport` (the installed factory's when null). Throws
  // QbmError for a DSN that is not an http(s) URL, or when there is no transport. Pending reports of an earlier start are still sent.
  void start(const std::string& dsn, std::unique_ptr<ReportTransport> transport = nullptr);
  bool active() const;

  // Queues one report; does nothing while inactive. Never blocks on the network.
  void submit(nlohmann::json report);

  // Waits until every queued report was handed to the transport, at most `timeout`. Answers
  // whether the queue drained.
  bool flush(std::chrono::milliseconds timeout);

  // Flushes (bounded), stops the thread and becomes inactive. Used at exit and by tests.
  void shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  ErrorReporter(const ErrorReporter&) = delete;
  ErrorReporter& operator=(const ErrorReporter&) = delete;

 private:
  ErrorReporter() = default;
  ~ErrorReporter() = default;
  void run(std::uint64_t generation);

  static constexpr std::size_t kMaxQueued = 100;

  mutable std::mutex mutex_;
  std::condition_variable wake_;                // new report or stop
  std::condition_variable drained_;             // queue empty and nothing in flight
  std::deque<nlohmann::json> queue_;            // guarded by mutex_
  std::optional<ReportEndpoint> endpoint_;      // guarded by mutex_
  std::shared_ptr<ReportTransport> transport_;  // guarded by mutex_
  bool inFlight_ = false;                       // guarded by mutex_
  bool stopping_ = false;                       // guarded by mutex_
  bool exitHookInstalled_ = false;              // guarded by mutex_
  std::uint64_t generation_ = 0;  // guarded by mutex_; bumped by start-of-thread and shutdown
  std::thread thread_;
};

}  // namespace qbm::kernel
