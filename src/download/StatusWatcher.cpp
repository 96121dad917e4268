/*
 * Runs a background poller of the sender's status URL and turns an error object in its JSON reply
 * into an exception for the download thread. The constructor starts run(), which polls once per
 * interval until it is asked to stop or until a reply carries an error. inspect parses each reply
 * and queues the error, takeError hands that error over exactly once, and finalCheck stops the
 * thread and then asks the sender once more synchronously. The stop flag and the queued error are
 * shared under one mutex, and the destructor calls stop so the thread never outlives the object.
 */
#include "download/StatusWatcher.h"

#include <pthread.h>

#include "kernel/BoundedJson.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"

namespace qbm::download {
namespace {

const kernel::Logger& logger() {
  static const kernel::Logger instance = kernel::getLogger("StatusWatcher");
  return instance;
}

}  // namespace

// Only a non-empty "error" object counts, so {"error": {}} and {"error": "x"} both give null. An
// exceptionClass equal to FolderChangedException's name yields that type; any other value yields a
// QbmError carrying the detail text.
std::exception_ptr statusError(const nlohmann::json& status) {
  if (!status.is_object()) return nullptr;
  const auto error = status.find("error");
  if (error == status.end() || !error->is_object() || error->empty()) return nullptr;
  const std::string detail = error->value("detail", "Server reported an error");
  const std::string exceptionClass = error->value("exceptionClass", "");
  logger()->info("Sender reported an error of type {}: {}", error->value("type", "unknown"),
                 detail);
  if (exceptionClass == FolderChangedException::kClassName) {
    return std::make_exception_ptr(FolderChangedException(detail));
  }
  return std::make_exception_ptr(QbmError(detail));
}

StatusWatcher::StatusWatcher(std::string statusURL, net::Headers headers,
                             std::chrono::milliseconds interval)
    : statusURL_(std::move(statusURL)), headers_(std::move(headers)), interval_(interval) {
  // The thread is started last, after every member that run() reads has been initialised.
  thread_ = std::thread(&StatusWatcher::run, this);
}

StatusWatcher::~StatusWatcher() { stop(); }

void StatusWatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
  // notify_all ends a pending wait_for at once, but a request already in progress is not cut
  // short, so join may wait out its time-out.
  if (thread_.joinable()) thread_.join();
}

std::exception_ptr StatusWatcher::takeError() {
  std::lock_guard lock(mutex_);
  return std::exchange(error_, nullptr);
}

std::exception_ptr StatusWatcher::finalCheck() {
  // Stopping first keeps the background thread from racing this last request. An error that is
  // already queued is returned without asking the sender again.
  stop();
  if (auto error = takeError()) return error;
  net::ClientOptions options;
  options.connectTimeout = std::chrono::seconds(5);
  options.totalTimeout = std::chrono::seconds(5);
  options.interruptible = false;
  try {
    net::HttpClient client(options);
    inspect(client.get(statusURL_, headers_));
  } catch (const std::exception& e) {
    logger()->debug("Status poll failed: {}", e.what());
  }
  return takeError();
}

bool StatusWatcher::inspect(const net::HttpResponse& response) {
  // A non-200 reply or an unparseable body counts as "no error", so polling simply goes on.
  if (response.status != 200) return false;
  nlohmann::json status;
  try {
    status = kernel::parseBoundedJson(response.body);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  auto error = statusError(status);
  if (!error) return false;
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
  return true;
}

void StatusWatcher::run() {
  pthread_setname_np(pthread_self(), "StatusPolling");
  net::ClientOptions options;
  options.connectTimeout = std::chrono::seconds(5);
  options.totalTimeout = std::chrono::seconds(5);
  // A Ctrl+C is the download thread's business; the watcher simply gets stopped.
  options.interruptible = false;
  net::HttpClient client(options);
  std::unique_lock lock(mutex_);
  while (!stopRequested_) {
    // The lock is released around the request, so stop and takeError never wait on the network.
    lock.unlock();
    try {
      // Polling ends after the first queued error, so a later error can never replace one that has
      // not been taken yet.
      if (inspect(client.get(statusURL_, headers_))) return;
    } catch (const std::exception& e) {
      logger()->debug("Status poll failed: {}", e.what());
    }
    lock.lock();
    // The predicate lets stop end the wait immediately and ignores spurious wake-ups.
    wake_.wait_for(lock, interval_, [this] { return stopRequested_; });
  }
}

}  // namespace qbm::download
