/*
 * Runs the reporting client. start() parses the DSN, takes a transport (the one given, or one from
 * the installed factory) and launches one worker thread tagged with a generation number. submit()
 * appends to a bounded queue under the mutex and wakes the worker, which posts one report at a
 * time with the lock released. flush() waits for an empty queue with nothing in flight. shutdown()
 * flushes, bumps the generation so the worker exits, and joins it.
 */
#include "kernel/ErrorReporter.h"

#include <cstdlib>

#include "kernel/Errors.h"

namespace qbm::kernel {
namespace {

std::mutex gFactoryMutex;
ReportTransportFactory gFactory;  // guarded by gFactoryMutex

std::unique_ptr<ReportTransport> makeInstalledTransport() {
  std::lock_guard lock(gFactoryMutex);
  return gFactory ? gFactory() : nullptr;
}

}  // namespace

void setReportTransportFactory(ReportTransportFactory factory) {
  std::lock_guard lock(gFactoryMutex);
  gFactory = std::move(factory);
}

std::optional<ReportEndpoint> parseDsn(const std::string& dsn) {
  const auto schemeEnd = dsn.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  const std::string scheme = dsn.substr(0, schemeEnd);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string rest = dsn.substr(schemeEnd + 3);
  const auto pathStart = rest.find('/');
  std::string authority = rest.substr(0, pathStart);
  const std::string path = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
  ReportEndpoint endpoint;
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    endpoint.key = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  endpoint.url = scheme + "://" + authority + path;
  return endpoint;
}

ErrorReporter& ErrorReporter::instance() {
  // Never destroyed: reports may be logged from static destructors after exit began.
  static auto* reporter = new ErrorReporter();
  return *reporter;
}

void ErrorReporter::start(const std::string& dsn, std::unique_ptr<ReportTransport> transport) {
  auto endpoint = parseDsn(dsn);
  if (!endpoint) throw QbmError("The error-reporting address is not an http(s) URL");
  if (!transport) transport = makeInstalledTransport();
  if (!transport) throw QbmError("No transport for error reports is installed");
  std::lock_guard lock(mutex_);
  endpoint_ = std::move(endpoint);
  transport_ = std::move(transport);
  stopping_ = false;
  // A worker still running from an earlier start keeps serving the queue with the new endpoint and
  // transport. A new thread starts only when none is joinable, and it gets a fresh generation.
  if (!thread_.joinable()) thread_ = std::thread(&ErrorReporter::run, this, ++generation_);
  if (!exitHookInstalled_) {
    exitHookInstalled_ = true;
    // The unary plus turns the captureless lambda into the plain function pointer that atexit
    // needs. The flag keeps repeated starts from registering the hook twice.
    std::atexit(+[] { ErrorReporter::instance().shutdown(); });
  }
}

bool ErrorReporter::active() const {
  std::lock_guard lock(mutex_);
  return endpoint_.has_value() && !stopping_;
}

void ErrorReporter::submit(nlohmann::json report) {
  {
    std::lock_guard lock(mutex_);
    if (!endpoint_ || stopping_) return;
    // With 100 reports waiting, the oldest is dropped to admit the new one.
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back(std::move(report));
  }
  wake_.notify_one();
}

bool ErrorReporter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, timeout, [this] { return queue_.empty() && !inFlight_; });
}

void ErrorReporter::shutdown(std::chrono::milliseconds timeout) {
  const bool drained = flush(timeout);
  std::thread worker;
  std::shared_ptr<ReportTransport> transport;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ++generation_;
    endpoint_.reset();
    // Reports still queued after the deadline are discarded, because the worker is about to stop.
    if (!drained) queue_.clear();
    worker = std::move(thread_);
    transport = transport_;
  }
  wake_.notify_all();
  if (!worker.joinable()) return;
  // A post still in flight past the deadline is cancelled rather than left running: a thread
  // left behind would use the TLS library while exit tears it down.
  if (!drained && transport) transport->cancel();
  worker.join();
}

void ErrorReporter::run(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Wakes for a queued report or a generation change. Because shutdown bumps the generation, a
    // sleeping worker returns even with reports left.
    wake_.wait(lock, [&] { return generation_ != generation || !queue_.empty(); });
    // A newer start owns the queue now.
    if (generation_ != generation) return;
    nlohmann::json report = std::move(queue_.front());
    queue_.pop_front();
    const ReportEndpoint endpoint = *endpoint_;
    std::shared_ptr<ReportTransport> transport = transport_;
    // inFlight_ stops flush from seeing the queue as drained while this report is still being
    // posted. The endpoint and transport are copied so the post runs without the lock.
    inFlight_ = true;
    lock.unlock();
    std::map<std::string, std::string> headers;
    if (!endpoint.key.empty()) headers["X-QBM-Report-Key"] = endpoint.key;
    try {
      // Delivery is best effort: a lost report must never disturb the program.
      static_cast<void>(
          transport->post(endpoint.url, headers,
                          report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    } catch (...) {
    }
    lock.lock();
    inFlight_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
}

}  // namespace qbm::kernel
