#include "rtc/EventLoop.h"

#include <memory>

namespace qbm::rtc {

EventLoop::EventLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<void> started;
  auto ready = started.get_future();
  // The thread holds its own references: it may outlive this object (see stop).
  thread_ = std::thread([context = g_main_context_ref(context_), loop = g_main_loop_ref(loop_),
                         &started] {
    g_main_context_push_thread_default(context);
    started.set_value();
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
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

unsigned EventLoop::addTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
  std::lock_guard lock(mutex_);
  if (stopped_) return 0;
  GSource* source = g_timeout_source_new(static_cast<guint>(interval.count()));
  g_source_set_callback(source, &EventLoop::runTimer, new std::function<void()>(std::move(tick)),
                        &EventLoop::deleteTask);
  const unsigned id = g_source_attach(source, context_);
  g_source_unref(source);
  return id;
}

void EventLoop::removeTimer(unsigned id) {
  if (id == 0) return;
  std::lock_guard lock(mutex_);
  if (GSource* source = g_main_context_find_source_by_id(context_, id)) g_source_destroy(source);
}

void EventLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  g_main_loop_quit(loop_);
  g_main_context_wakeup(context_);
  if (!thread_.joinable()) return;
  if (isLoopThread()) {
    // The last user let go of the loop from one of its own tasks: the thread ends once that
    // task returns; it holds the context and loop references it still needs.
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace qbm::rtc
