/*
 * Runs one background thread that calls pollOnce, pausing pause_ between attempts, until a poll
 * yields a result or stop() is called. The result and completed_ are published under mutex_ and
 * signalled through changed_. waitForResult waits on changed_ in short slices so it can also
 * notice a shutdown request and its deadline. stop() sets stopped_, wakes both sides and joins the
 * thread unless it runs on that thread. Poll errors are recorded with the login's secrets masked
 * and read back through pollError().
 */
#include "addons/features/AuthPoller.h"

#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "kernel/Shutdown.h"

namespace qbm::addons::features {
namespace {

constexpr std::chrono::seconds POLL_TIMEOUT{10};
constexpr std::chrono::milliseconds WAIT_SLICE{200};

kernel::Logger logger() { return kernel::getLogger("AuthPoller"); }

}  // namespace

AuthPoller::AuthPoller(std::shared_ptr<settings::APIHandler> apiHandler, std::string deviceId,
                       std::string clientVersion, std::optional<std::string> token,
                       std::optional<std::string> email, std::optional<std::string> session,
                       std::chrono::milliseconds pauseBetweenPolls)
    : apiHandler_(std::move(apiHandler)),
      deviceId_(std::move(deviceId)),
      clientVersion_(std::move(clientVersion)),
      token_(std::move(token)),
      email_(std::move(email)),
      session_(std::move(session)),
      pause_(pauseBetweenPolls) {}

AuthPoller::~AuthPoller() { stop(); }

// Does nothing when already started or after stop(), so a stopped poller cannot be restarted.
void AuthPoller::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([this] { run(); });
}

// stopped_ is set under the lock before notifying, so a waiter that checks its predicate cannot
// miss it. Joining is skipped on the poller's own thread, where std::thread::join would throw.
void AuthPoller::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::optional<std::string> AuthPoller::pollError() const {
  std::lock_guard lock(mutex_);
  return pollError_;
}

// Only token and session are masked; empty ones are skipped because finding "" would match at
// every position.
std::string AuthPoller::withoutSecrets(std::string text) const {
  // A transport error names the request's address, whose query holds the login's secrets.
  for (const auto& secret : {token_, session_}) {
    if (!secret || secret->empty()) continue;
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
      text.replace(at, secret->size(), "[hidden]");
    }
  }
  return text;
}

// Code phase sends token and email, e-mail phase sends session. The 10-second connect and read
// limits bound how long stop() waits for a poll in flight. A non-object reply, one lacking the
// phase's members, and an exception all give nullopt, meaning "not yet".
std::optional<nlohmann::json> AuthPoller::pollOnce() {
  settings::RequestOptions options;
  options.ns = "";
  options.params = {{"deviceId", deviceId_}, {"clientVersion", clientVersion_}};
  if (token_ && email_) {
    options.params["token"] = *token_;
    options.params["email"] = *email_;
  }
  if (session_) options.params["session"] = *session_;
  options.connectTimeout = POLL_TIMEOUT;
  options.readTimeout = POLL_TIMEOUT;
  try {
    nlohmann::json reply = apiHandler_->get("user/authentication", options);
    if (!reply.is_object()) return std::nullopt;
    const bool codePhase = token_ && email_;
    if (codePhase ? reply.contains("token") : reply.contains("email") && reply.contains("token")) {
      return reply;
    }
  } catch (const std::exception& error) {
    const std::string text = withoutSecrets(error.what());
    logger()->warn("[POLL-THREAD] Authentication polling error: {}", text);
    std::lock_guard lock(mutex_);
    pollError_ = text;
  }
  return std::nullopt;
}

// The poll runs without the lock, so stop() and waitForResult are not blocked by a slow request.
// After a failed poll, wait_for with the stopped_ predicate returns true as soon as stop()
// signals, ending the loop without waiting out the pause.
void AuthPoller::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
    }
    auto result = pollOnce();
    std::unique_lock lock(mutex_);
    if (result) {
      pollResult_ = std::move(result);
      completed_ = true;
      changed_.notify_all();
      return;
    }
    if (changed_.wait_for(lock, pause_, [this] { return stopped_; })) return;
  }
}

// No timeout gives a deadline of time_point::max. Each slice is at most 200 ms and never past the
// deadline, e.g. a 60-second timeout wakes about 300 times to check Shutdown::requested. The lock
// is released before stop(), which locks mutex_ itself. A result already published is returned
// without checking the deadline.
std::optional<nlohmann::json> AuthPoller::waitForResult(
    std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  std::unique_lock lock(mutex_);
  while (!completed_) {
    if (kernel::Shutdown::requested()) {
      lock.unlock();
      stop();
      throw UserInterrupt();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      lock.unlock();
      stop();
      return std::nullopt;
    }
    const auto slice = std::min<std::chrono::steady_clock::duration>(WAIT_SLICE, deadline - now);
    changed_.wait_for(lock, slice, [this] { return completed_; });
  }
  return pollResult_;
}

}  // namespace qbm::addons::features
