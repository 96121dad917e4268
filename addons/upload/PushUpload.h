#pragma once
// The push strategy: the upload plan from the announcement (or from the resume state), the chunk
// pipeline (PushPipeline.h), the commit with every chunk's receipt (and, when encrypting, the
// tags, nonce base and key commitment), the finish and the verification wait. An attempt that
// fails lets the share flow fall back to pull.
//
// Thread-safety: as BaseUpload; the pipeline's threads end before `execute` returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addons/upload/BaseUpload.h"
#include "addons/upload/PushSettings.h"
#include "addons/upload/ResumeTracker.h"

namespace qbm::addons::upload {

// UPLOAD_CHUNK_SIZE: none when unset; throws UploadOperationalException for a value that is not
// a whole number above 0.
std::optional<std::uint64_t> configuredChunkSize();

// How a push upload cuts and sends the item.
struct PushPlan {
  std::uint64_t chunkSize = 0;
  std::uint64_t totalChunks = 0;       // ceil(size / chunkSize), 1 for an empty item
  std::vector<std::string> endpoints;  // one per chunk
  std::string method = "POST";
  std::optional<std::string> commitEndpoint;
};

// The plan from an announcement reply for an item of `size` bytes. The configured chunk size
// (UPLOAD_CHUNK_SIZE) wins over the reply's, which is clamped to the settings' bounds; without
// either the size table decides. A reply whose "endpoints", "chunkSize" and "totalChunks"
// disagree with each other or with the size is refused (UploadOperationalException) before
// anything is sent.
PushPlan planPushUpload(const nlohmann::json& reply, std::uint64_t size,
                        std::optional<std::uint64_t> configured = configuredChunkSize(),
                        const PushSettings& settings = PushSettings::current());

class PushUpload : public BaseUpload {
 public:
  PushUpload(std::string serialNumber, bool e2eeEnabled, UploadHandlers handlers);

  std::string strategyName() const override { return "PushUpload"; }
  std::string mode() const override { return "push"; }
  bool requireServer() const override { return false; }
  UploadResult execute(const nlohmann::json& response, const std::string& filePath,
                       std::optional<std::int64_t> pausePercentage) override;
  nlohmann::json resume(const std::string& filePath, const std::string& requestedRetention,
                        reader::SourceReader* reader) override;
  std::unique_ptr<BaseUpload> createFallbackStrategy() const override;

  // POSTs the commit body to `endpoint`; never throws (failures answer success false).
  nlohmann::json commit(const std::string& endpoint, const nlohmann::ordered_json& body);

  // Tests: other settings than the process's, another chunk transport, another memory figure.
  void setSettings(const PushSettings& settings) { settings_ = settings; }
  void setTransport(std::shared_ptr<settings::APIHandler> transport) {
    transport_ = std::move(transport);
  }
  void setMemory(std::function<std::optional<std::uint64_t>()> memory) {
    memory_ = std::move(memory);
  }
  void setRetryWait(std::function<bool(std::chrono::milliseconds)> wait) {
    retryWait_ = std::move(wait);
  }

 private:
  UploadResult run(const nlohmann::json& response, const std::string& filePath,
                   std::optional<std::int64_t> pausePercentage);

  PushSettings settings_ = PushSettings::current();
  std::shared_ptr<settings::APIHandler> transport_;
  std::function<std::optional<std::uint64_t>()> memory_;
  std::function<bool(std::chrono::milliseconds)> retryWait_;
  std::unique_ptr<ResumeTracker> resumeTracker_;  // set by resume()
};

}  // namespace qbm::addons::upload
