#pragma once
// The upload strategy interface and what both strategies share: the announcement ("tell"), the
// finish ("end") with its retry wrapper, the wait for the service's verification, publishing
// the service's link, and the choice of strategy (`createUploadStrategy`, UPLOAD_METHOD).
//
// A strategy object serves one upload attempt. The share flow drives it: `requireServer` says
// whether it needs the sharing server and tunnel (pull) or not (push); `execute` answers the
// attempt's result; after the server stopped, `completedResult` holds what the server's
// threads found out (pull). A push pipeline plugs in as another derived class without touching
// the loop.
//
// Thread-safety: the flow's thread calls the strategy; a pull strategy's handler threads call
// `end` and `_waitForServerReady` (the service context is guarded).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "addons/upload/UploadTypes.h"
#include "reader/SourceReader.h"
#include "settings/APIHandler.h"

namespace qbm::addons::upload {

// The clients a strategy talks through: the plain one (verification) and the device one
// (signed announcement and finish).
struct UploadHandlers {
  std::shared_ptr<settings::APIHandler> api;
  std::shared_ptr<settings::APIHandler> device;
};

// The handlers of the logged-in account on this device; throws QbmError asking to log in when
// there is none.
UploadHandlers accountUploadHandlers();

// UPLOAD_DEFAULT_SERVER_READY_WAIT in seconds (default 3).
std::chrono::milliseconds serverReadyWait();

class BaseUpload {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  BaseUpload(std::string serialNumber, bool e2eeEnabled, UploadHandlers handlers);
  virtual ~BaseUpload() = default;
  BaseUpload(const BaseUpload&) = delete;
  BaseUpload& operator=(const BaseUpload&) = delete;

  // The class name, as the "not supported" errors name the strategy.
  virtual std::string strategyName() const = 0;
  // "pull" or "push", sent as "mode".
  virtual std::string mode() const = 0;
  virtual bool requireServer() const = 0;

  // Never throws: failures answer {"success": false, "message": ...}.
  nlohmann::json tell(const std::string& uid, const std::string& filePath, const std::string& t,
                      const std::optional<std::string>& link, reader::SourceReader* reader,
                      const nlohmann::json& extraFields = nlohmann::json::object());
  virtual UploadResult execute(const nlohmann::json& response, const std::string& filePath,
                               std::optional<std::int64_t> pausePercentage) = 0;
  virtual nlohmann::json resume(const std::string& filePath, const std::string& requestedRetention,
                                reader::SourceReader* reader);
  // Never throws: failures answer {"success": false, "message": ...}.
  nlohmann::json end(const std::string& uid, std::uint64_t fileSize, const std::string& filename,
                     const std::string& t,
                     const nlohmann::json& extraFields = nlohmann::json::object());
  void publish(const UploadResult& result);
  virtual std::unique_ptr<BaseUpload> createFallbackStrategy() const { return nullptr; }
  // What the server's threads concluded (pull), read once the server stopped; none for push.
  virtual std::optional<UploadResult> completedResult() const { return std::nullopt; }

  nlohmann::json _retryApiCall(const std::function<nlohmann::json()>& call, int maxRetries = 3,
                               std::chrono::milliseconds initialDelay = std::chrono::seconds(1),
                               double backoffFactor = 2);
  bool _waitForServerReady(const std::string& uid, const std::string& fileName,
                           std::uint64_t fileSize, int maxRetries = 10,
                           std::optional<std::chrono::milliseconds> waitSecs = std::nullopt);

  const std::string& serialNumber() const { return serialNumber_; }
  bool e2eeEnabled() const { return e2eeEnabled_; }
  std::optional<std::string> serverContext() const;
  const UploadHandlers& handlers() const { return handlers_; }
  // Tests replace the waits between attempts.
  void setSleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }

 protected:
  // Takes "context" from a reply; `always` (the announcement) clears it when absent.
  void takeContext(const nlohmann::json& reply, bool always = false);

  std::string serialNumber_;
  bool e2eeEnabled_;
  UploadHandlers handlers_;
  Sleeper sleep_;
  reader::SourceReader* reader_ = nullptr;
  std::unique_ptr<reader::SourceReader> ownReader_;

 private:
  mutable std::mutex contextMutex_;
  std::optional<std::string> serverContext_;  // guarded by contextMutex_
};

// "pull" in any letter case → PullUpload, anything else → PushUpload; UPLOAD_METHOD wins over
// `preferredMode` (and is announced when set).
std::unique_ptr<BaseUpload> createUploadStrategy(const std::string& serialNumber,
                                                 const std::optional<std::string>& preferredMode,
                                                 bool e2eeEnabled, UploadHandlers handlers);

// The "until=" time of a service link shown as "%Y-%m-%d %H:%M"; none without a valid one.
std::optional<std::string> storedUntilText(const std::string& link);
// The link without its query, followed by "/settings".
std::string settingsAddress(const std::string& link);

}  // namespace qbm::addons::upload
