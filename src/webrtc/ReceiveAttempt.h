#pragma once
// The shared state and helper threads of one peer-to-peer receive attempt of WebRTCDownloader.
//
// AttemptState is shared (shared_ptr, weakly from the connection's callbacks) by the attempt's
// thread, the peer connection's loop thread and the caller's thread; its mutex guards every
// field and, while the attempt runs, the downloader's progress display. BackgroundTask and
// CandidatePump each own one thread, stopped and joined by their destructors.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "net/HttpClient.h"
#include "rtc/DataChannel.h"
#include "webrtc/OutputFile.h"
#include "webrtc/WebRTCDownloader.h"

namespace qbm::webrtc {

struct AttemptState {
  std::mutex mutex;
  std::condition_variable changed;  // notified on completion, error, first data, cancellation

  // The caller gave up (Ctrl+C): the attempt ends and no longer touches the display.
  bool cancelled = false;
  std::uint64_t bytesReceived = 0;  // written to the output file, from the resume position on
  std::uint64_t expectedSize = 0;
  bool sizeKnown = true;  // false: the sender's "EOF" alone ends the item
  std::unique_ptr<OutputFile> outputFile;
  bool stallSimulated = false;
  std::exception_ptr error;
  bool failed = false;     // the error event
  bool completed = false;  // the completion event
  bool downloadStarted = false;
  bool statusUpdated = false;
  std::unique_ptr<BodyDecryptor> streamDecryptor;
  std::shared_ptr<rtc::DataChannel> channel;

  // What the completion notice needs, and the notice once started.
  std::string baseURL;
  std::string peerId;
  net::Headers headers;
  std::thread completionTask;
  std::future<void> completionDone;
};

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
