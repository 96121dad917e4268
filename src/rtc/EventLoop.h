#pragma once
// The event-loop thread of one peer connection: a private GLib main context (libnice runs its
// sockets and timers on it) iterated by a thread this object owns.
//
// Thread-safety: `post`, `invoke` and `isLoopThread` may be called from any thread. `stop` must not
// be called on the loop thread.

#include <glib.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "rtc/Errors.h"

namespace qbm::rtc {

class EventLoop {
 public:
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  GMainContext* context() const { return context_; }
  bool isLoopThread() const { return std::this_thread::get_id() == threadId_; }

  // Runs `task` later on the loop thread. Returns false (dropping it) once the loop has stopped.
  bool post(std::function<void()> task);

  // Runs `task` on the loop thread and returns its result (inline when already there). Throws
  // RtcError when the loop has stopped before running it.
  template <typename F>
  auto invoke(F task) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (isLoopThread()) return task();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    bool posted = post([promise, task = std::move(task)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          task();
          promise->set_value();
        } else {
          promise->set_value(task());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!posted) throw RtcError("Peer connection is closed");
    try {
      return future.get();
    } catch (const std::future_error&) {
      throw RtcError("Peer connection is closed");
    }
  }

  // Calls `tick` on the loop thread every `interval` until stop.
  void addTimer(std::chrono::milliseconds interval, std::function<void()> tick);

  // Quits the loop and joins the thread; tasks not yet run are dropped. Idempotent.
  void stop();

 private:
  static gboolean runTask(gpointer data);
  static gboolean runTimer(gpointer data);
  static void deleteTask(gpointer data);

  GMainContext* context_;
  GMainLoop* loop_;
  std::mutex mutex_;  // guards stopped_ and source attachment
  bool stopped_ = false;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace qbm::rtc
