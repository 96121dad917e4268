#pragma once
// The push pipeline: one producer thread reads the item in chunks (sealing each when encrypting)
// into a bounded queue, W worker threads send them concurrently (each chunk with its own attempt
// loop and jittered back-off), and a progress monitor prints progress and requests a pause at a
// percentage. Every confirmed chunk is recorded in the resume state at once.
//
// Memory stays bounded by the queue's capacity plus one chunk per worker. The producer is the
// only reader of the item and the only user of the encryptor while the pipeline runs, so a chunk
// index is sealed once per run: every attempt sends the same bytes under the same nonce.
//
// Thread-safety: `runPushPipeline` runs on the caller's thread and joins every thread it starts
// before returning. The callbacks in `PushJob` are called from worker threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "addons/upload/PushSettings.h"
#include "addons/upload/ResumeTracker.h"
#include "addons/upload/UploadTypes.h"
#include "reader/SourceReader.h"
#include "settings/APIHandler.h"

namespace qbm::e2ee {
class UploadStreamEncryptor;
}

namespace qbm::addons::upload {

// What one run sends and where.
struct PushJob {
  reader::SourceReader* reader = nullptr;
  std::string uid;
  std::string retention;
  std::string serialNumber;
  std::string fileName;
  std::uint64_t fileSize = 0;
  std::uint64_t chunkSize = 0;
  std::uint64_t totalChunks = 0;
  std::vector<std::string> endpoints;  // one per chunk
  std::string method = "POST";
  std::optional<std::int64_t> pausePercentage;
  ResumeTracker* tracker = nullptr;                // none: nothing is recorded
  e2ee::UploadStreamEncryptor* encryptor = nullptr;  // none: chunks go as read
  // The chunk transport (post/put with ns "").
  std::shared_ptr<settings::APIHandler> transport;
  // The service context to send, and where each reply's context goes.
  std::function<std::optional<std::string>()> context;
  std::function<void(const nlohmann::json&)> takeContext;
  // Waits between attempts; answers true when cancelled meanwhile. Default: waits on the
  // pipeline's cancellation signal.
  std::function<bool(std::chrono::milliseconds)> retryWait;
  // Available memory for the concurrency rule; default: MemAvailable.
  std::function<std::optional<std::uint64_t>()> memory;
};

struct PipelineOutcome {
  UploadStatus status = UploadStatus::SUCCESS;
  std::vector<nlohmann::json> results;  // chunk results in the order they finished
};

// Runs the pipeline to its outcome. Throws PauseUploadError when the monitor paused it,
// QbmError("Operation timed out") when the producer did not finish in time, and the producer's
// error when reading the item failed (a partial item is never reported as complete).
PipelineOutcome runPushPipeline(const PushJob& job, const PushSettings& settings);

// The text of "[{local time}] {message}".
std::string stampedLine(const std::string& message);

}  // namespace qbm::addons::upload
