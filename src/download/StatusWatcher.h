#pragma once
// The "StatusPolling" thread of a download: polls the sender's /status endpoint every 0.5 s and
// hands the first error the sender reports (a changed folder, a failed read) to the download
// thread.
//
// Owns its thread; the destructor stops and joins it (a poll in flight ends within its 5-second
// time-out). Thread-safety: `takeError` and `stop` may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "net/HttpClient.h"

namespace qbm::download {

class StatusWatcher {
 public:
  StatusWatcher(std::string statusURL, net::Headers headers,
                std::chrono::milliseconds interval = std::chrono::milliseconds(500));
  ~StatusWatcher();
  StatusWatcher(const StatusWatcher&) = delete;
  StatusWatcher& operator=(const StatusWatcher&) = delete;

  // The error the sender reported, once (FolderChangedException for a changed folder), or null.
  std::exception_ptr takeError();
  // Ends the polling; waits for the thread.
  void stop();
  // After the body broke off: the reported error, asking the sender once more when none has
  // arrived yet (the break may come before the next poll), or null.
  std::exception_ptr finalCheck();

 private:
  void run();
  // Answers true when the reply carried an error (which is then queued).
  bool inspect(const net::HttpResponse& response);

  const std::string statusURL_;
  const net::Headers headers_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopRequested_ = false;  // guarded by mutex_
  std::exception_ptr error_;    // guarded by mutex_
  std::thread thread_;
};

// The error that a /status reply reports, or null when it reports none.
std::exception_ptr statusError(const nlohmann::json& status);

}  // namespace qbm::download
