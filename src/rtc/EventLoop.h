#pragma once
// An event-loop thread for peer connections: a private GLib main context (libnice runs its
// sockets and timers on it) iterated by a thread this object owns. One loop may serve many
// connections (a sender shares one among all its peers, so an idle peer costs no thread).
//
// Thread-safety: `post`, `invoke`, `addTimer`, `removeTimer` and `isLoopThread` may be called
// from any thread. `stop` (and so the destructor) called on the loop thread itself quits the loop
// and leaves the thread to end on its own.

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

  // Calls `tick` on the loop thread every `interval` until `removeTimer` or stop. Returns the
  // timer's id (0 once the loop has stopped).
  unsigned addTimer(std::chrono::milliseconds interval, std::function<void()> tick);
  // After this returns on the loop thread, the timer's `tick` is never called again (and it is
  // destroyed). Unknown ids are ignored.
  void removeTimer(unsigned id);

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
