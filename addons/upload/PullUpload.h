#pragma once
// The pull strategy: the item is served through the usual sharing server and tunnel, and the
// service fetches it like a recipient would. `DownloadByUploadHandler` is the sharing server's
// request handler during a pull: it serves the item only to the service's own fetch (which
// presents the pull key the announcement returned), sends "end" once the fetch has everything,
// waits for the service's verification and stops the server. Every route needs the key (the
// page, HEAD of the item, the status and signalling too): other visitors get 403, and no answer
// to them names the item.
//
// Thread-safety: the handler runs on the server's connection threads; the outcome it records
// is guarded, and read by the flow after the server stopped.

#include <memory>
#include <mutex>

#include "addons/upload/BaseUpload.h"
#include "server/DownloadHandler.h"

namespace qbm::addons::upload {

// The header through which the service's fetch presents the pull key.
inline constexpr const char* PULL_KEY_HEADER = "X-QBM-Pull-Key";

class PullUpload : public BaseUpload {
 public:
  PullUpload(std::string serialNumber, bool e2eeEnabled, UploadHandlers handlers);

  std::string strategyName() const override { return "PullUpload"; }
  std::string mode() const override { return "pull"; }
  bool requireServer() const override { return true; }
  UploadResult execute(const nlohmann::json& response, const std::string& filePath,
                       std::optional<std::int64_t> pausePercentage) override;
  std::optional<UploadResult> completedResult() const override;

  // Recorded by the handler.
  void recordOutcome(bool success, std::optional<std::string> link,
                     std::optional<std::string> message);

 private:
  friend class DownloadByUploadHandler;
  struct Announcement {
    std::string retentionPeriod;
    std::string fileName;
    std::uint64_t fileSize = 0;
    std::string pullKey;
  };

  Announcement announcement_;
  mutable std::mutex outcomeMutex_;
  std::optional<UploadResult> outcome_;  // guarded by outcomeMutex_
};

class DownloadByUploadHandler : public server::DownloadHandler {
 public:
  DownloadByUploadHandler(server::Server& server, PullUpload& upload);

  void setup() override;
  bool mayNameItem() const override { return fromService(); }
  void _handleStartDownloadActions(std::uint64_t size) override;
  void _handlePostDownloadActions(std::uint64_t size) override;
  void _handleDownloadExceptionActions(std::exception_ptr error) override;

 private:
  // The request carries the pull key of this upload (compared in constant time).
  bool fromService() const;
  void handleShutdown(const nlohmann::json& body);
  void shutdownAtOnce();

  PullUpload& upload_;
};

}  // namespace qbm::addons::upload
