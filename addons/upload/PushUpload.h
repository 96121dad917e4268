#pragma once
// The push strategy's announcement and upload plan. The chunk pipeline that sends the plan's
// chunks arrives separately; until then a push attempt that got a plan ends unsuccessfully and
// the share flow falls back to pull, as for any failed push.
//
// Thread-safety: as BaseUpload.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "addons/upload/BaseUpload.h"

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

inline constexpr std::uint64_t MIN_CHUNK_SIZE = 256 * 1024;
inline constexpr std::uint64_t MAX_CHUNK_SIZE = 64 * 1024 * 1024;
inline constexpr std::uint64_t DEFAULT_CHUNK_SIZE = 8 * 1024 * 1024;

// The plan from an announcement reply for an item of `size` bytes. The configured chunk size
// (UPLOAD_CHUNK_SIZE) wins over the reply's; a reply whose "endpoints", "chunkSize" and
// "totalChunks" disagree with each other or with the size is refused (UploadOperationalException)
// before anything is sent.
PushPlan planPushUpload(const nlohmann::json& reply, std::uint64_t size,
                        std::optional<std::uint64_t> configured = configuredChunkSize());

class PushUpload : public BaseUpload {
 public:
  PushUpload(std::string serialNumber, bool e2eeEnabled, UploadHandlers handlers);

  std::string strategyName() const override { return "PushUpload"; }
  std::string mode() const override { return "push"; }
  bool requireServer() const override { return false; }
  UploadResult execute(const nlohmann::json& response, const std::string& filePath,
                       std::optional<std::int64_t> pausePercentage) override;
  std::unique_ptr<BaseUpload> createFallbackStrategy() const override;
};

}  // namespace qbm::addons::upload
