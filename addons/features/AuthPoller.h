#pragma once
// The background poll of "user/authentication" while the user completes a login step in the
// browser or by e-mail. E-mail phase (`session` set): a reply with both "email" and "token" is
// the result. Code phase (`token` and `email` set): a reply with "token" is the result. Failed
// polls are logged and count as "not yet"; the loop ends only at a result or at stop().
//
// Owns its thread; stop() and the destructor end and join it (a poll in flight ends within its
// 10-second time-out).
//
// Thread-safety: start/stop/waitForResult from the owner's thread; the thread only reads its own
// fields and publishes the result under the mutex.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "settings/APIHandler.h"

namespace qbm::addons::features {

class AuthPoller {
 public:
  // `deviceId` is the public device identifier.
  AuthPoller(std::shared_ptr<settings::APIHandler> apiHandler, std::string deviceId,
             std::string clientVersion, std::optional<std::string> token,
             std::optional<std::string> email, std::optional<std::string> session,
             std::chrono::milliseconds pauseBetweenPolls = std::chrono::seconds(2));
  ~AuthPoller();
  AuthPoller(const AuthPoller&) = delete;
  AuthPoller& operator=(const AuthPoller&) = delete;

  void start();
  void stop();
  // Waits in slices of at most 0.2 s; nothing when the time is up (the poller is then stopped).
  // Ctrl+C stops the poller and throws qbm::UserInterrupt. No timeout waits without limit.
  std::optional<nlohmann::json> waitForResult(
      std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60));

  std::optional<std::string> pollError() const;

 private:
  void run();
  // The poll's answer when it is a result.
  std::optional<nlohmann::json> pollOnce();
  std::string withoutSecrets(std::string text) const;

  std::shared_ptr<settings::APIHandler> apiHandler_;
  const std::string deviceId_;
  const std::string clientVersion_;
  const std::optional<std::string> token_;
  const std::optional<std::string> email_;
  const std::optional<std::string> session_;
  const std::chrono::milliseconds pause_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<nlohmann::json> pollResult_;
  std::optional<std::string> pollError_;
  bool completed_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace qbm::addons::features
