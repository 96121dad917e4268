/*
 * Implements the candidate pump: the constructor starts a worker thread that waits for bodies
 * queued by push, holds them until release has been called, then posts them one at a time in queue
 * order through the given Post function, using an HTTP client of its own. stop sets a flag, drops
 * the queue, wakes the worker and joins it.
 */
#include "webrtc/SignallingTasks.h"

#include <utility>

#include "kernel/Errors.h"

namespace qbm::webrtc {
using namespace std::chrono_literals;

// Only the connect timeout is set; every other client option keeps its default-constructed value.
net::HttpClient signallingClient() {
  net::ClientOptions options;
  options.connectTimeout = 10s;
  return net::HttpClient(options);
}

CandidatePump::CandidatePump(Post post) : post_(std::move(post)) {
  thread_ = std::thread([this] { run(); });
}

CandidatePump::~CandidatePump() { stop(); }

void CandidatePump::push(nlohmann::json body) {
  {
    std::lock_guard lock(mutex_);
    // Once stop has run, pushes are ignored, so nothing lands in the queue it cleared.
    if (stop_) return;
    queue_.push_back(std::move(body));
  }
  wake_.notify_all();
}

void CandidatePump::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  wake_.notify_all();
}

void CandidatePump::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CandidatePump::run() {
  net::HttpClient client = signallingClient();
  try {
    for (;;) {
      nlohmann::json body;
      {
        std::unique_lock lock(mutex_);
        // Before release, bodies only accumulate; stop wakes the worker even with an empty queue.
        wake_.wait(lock, [this] { return stop_ || (released_ && !queue_.empty()); });
        if (stop_) return;
        body = std::move(queue_.front());
        queue_.pop_front();
      }
      // The post runs outside the lock, so push and release never wait on HTTP, while stop waits
      // for the post to return.
      post_(client, body);
    }
  } catch (const UserInterrupt&) {
    // Ctrl+C cut a post short; the download thread handles the interrupt, this helper just ends.
  }
}

}  // namespace qbm::webrtc
