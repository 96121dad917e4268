#include "rtc/EventLoop.h"

#include <memory>

namespace qbm::rtc {

EventLoop::EventLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    g_main_context_push_thread_default(context_);
    started.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  threadId_ = thread_.get_id();
  ready.wait();
}

EventLoop::~EventLoop() {
  stop();
  // The last reference destroys the sources that never ran; their destroy notifies free the tasks
  // without running them.
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

gboolean EventLoop::runTask(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

gboolean EventLoop::runTimer(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

void EventLoop::deleteTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool EventLoop::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &EventLoop::runTask, new std::function<void()>(std::move(task)),
                        &EventLoop::deleteTask);
  g_source_attach(source, context_);
  g_source_unref(source);
  return true;
}

void EventLoop::addTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  GSource* source = g_timeout_source_new(static_cast<guint>(interval.count()));
  g_source_set_callback(source, &EventLoop::runTimer, new std::function<void()>(std::move(tick)),
                        &EventLoop::deleteTask);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void EventLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  g_main_loop_quit(loop_);
  g_main_context_wakeup(context_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qbm::rtc
