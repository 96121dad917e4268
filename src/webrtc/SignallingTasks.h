#pragma once
// The receiver's signalling helper threads: a cancellable background task (the remote candidate
// polling) and the pump that posts local ICE candidates in order.
//
// BackgroundTask and CandidatePump each own one thread, stopped and joined by their destructors.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/HttpClient.h"

namespace qbm::webrtc {

// The HTTP client of the signalling requests (10 s to connect).
net::HttpClient signallingClient();

// A helper thread that runs one function until it returns or is asked to stop; its waits end
// early on a stop request.
class BackgroundTask {
 public:
  BackgroundTask() = default;
  ~BackgroundTask() { cancel(); }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  void start(std::function<void(BackgroundTask&)> body) {
    thread_ = std::thread([this, body = std::move(body)] { body(*this); });
  }
  bool stopRequested() {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  // Sleeps up to `duration`; true when a stop was requested (at once or meanwhile).
  bool sleepFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, duration, [this] { return stop_; });
  }
  // Requests the stop and waits for the thread to end.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

// Posts the local ICE candidates of a connection in the order they were gathered, from a thread
// of its own so the connection's loop never waits on HTTP. Candidates are held back until
// `release` (the answer has been posted), so the sender never sees a candidate before the
// description it belongs to.
class CandidatePump {
 public:
  using Post = std::function<void(net::HttpClient&, const nlohmann::json&)>;

  explicit CandidatePump(Post post);
  ~CandidatePump();
  CandidatePump(const CandidatePump&) = delete;
  CandidatePump& operator=(const CandidatePump&) = delete;

  // Any thread.
  void push(nlohmann::json body);
  void release();
  // Ends the thread after the post in flight; what is still queued is dropped.
  void stop();

 private:
  void run();

  Post post_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<nlohmann::json> queue_;  // guarded by mutex_
  bool released_ = false;             // guarded by mutex_
  bool stop_ = false;                 // guarded by mutex_
  std::thread thread_;
};

}  // namespace qbm::webrtc
