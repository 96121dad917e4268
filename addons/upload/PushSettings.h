#pragma once
// The push pipeline's settings and the sizing rules built on them: the chunk size for an item,
// the worker count for the memory at hand and the in-flight budget, the pipeline's time limit,
// the size-dependent texts, and the small encodings of a chunk request (checksum, file name).
//
// Thread-safety: values and pure functions; `PushSettings::current()` is read once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qbm::addons::upload {

// UPLOAD_DEFAULT_SERVER_READY_WAIT, UPLOAD_RESUME_EXPIRATION_DAYS and UPLOAD_CHUNK_SIZE belong to
// their readers (serverReadyWait, resumeExpirationDays, configuredChunkSize).
struct PushSettings {
  std::int64_t queueSize = 3;                   // UPLOAD_DEFAULT_QUEUE_SIZE
  std::int64_t maxConcurrentChunks = 8;         // UPLOAD_DEFAULT_MAX_CURRENT_UPLOAD_CHUNKS
  double memoryUsageRatio = 0.5;                // UPLOAD_MEMORY_USAGE_RATIO
  std::int64_t minConcurrency = 2;              // UPLOAD_MIN_CONCURRENCY
  std::int64_t fallbackConcurrency = 4;         // UPLOAD_FALLBACK_CONCURRENCY
  std::int64_t minChunkSizeMB = 1;              // UPLOAD_MIN_CHUNK_SIZE_MB
  std::int64_t maxChunkSizeMB = 256;            // UPLOAD_MAX_CHUNK_SIZE_MB
  std::int64_t maxRetriesPerChunk = 5;          // UPLOAD_DEFAULT_MAX_RETRIES_PER_CHUNK
  std::int64_t initialRetryDelaySeconds = 1;    // UPLOAD_DEFAULT_INITIAL_RETRY_DELAY_SECONDS
  std::int64_t retryBackoffFactor = 2;          // UPLOAD_DEFAULT_RETRY_BACKOFF_FACTOR
  double retryJitterSeconds = 0.5;              // UPLOAD_DEFAULT_RETRY_JITTER_SECONDS
  std::int64_t chunkUploadTimeout = 600;        // UPLOAD_DEFAULT_CHUNK_UPLOAD_TIMEOUT
  std::int64_t chunkExecutorTimeout = 3600;     // UPLOAD_DEFAULT_CHUNK_EXECUTOR_TIMEOUT
  std::int64_t minStallTimeoutSeconds = 180;    // UPLOAD_DEFAULT_MIN_STALL_TIMEOUT_SECONDS
  double stallSpeedThresholdMBps = 1.0;         // UPLOAD_DEFAULT_STALL_SPEED_THRESHOLD_MBPS
  std::int64_t commitTimeout = 300;             // UPLOAD_DEFAULT_COMMIT_TIMEOUT
  std::int64_t inflightBudgetMB = 384;          // UPLOAD_DEFAULT_INFLIGHT_BUDGET_MB
  std::optional<std::int64_t> concurrency;      // UPLOAD_CONCURRENCY

  // Every variable above; an unreadable value keeps its default (UPLOAD_CONCURRENCY, which has
  // none, stays unset, also when it is not above 0).
  static PushSettings fromEnvironment();
  // The settings as the process first read them.
  static const PushSettings& current();

  std::uint64_t minChunkSize() const;
  std::uint64_t maxChunkSize() const;
  std::uint64_t inflightBudget() const;
};

// The table's chunk size for an item of `size` bytes, clamped to the settings' bounds, lowered to
// the size of an item smaller than one chunk.
std::uint64_t calculateOptimalChunkSize(std::uint64_t size, const PushSettings& settings);

// MemAvailable of /proc/meminfo in bytes; none when it cannot be read.
std::optional<std::uint64_t> availableMemory();

// Workers that fit `availableBytes` × the usage ratio for `chunkSize`, clamped to
// [min, max concurrency]; the fallback concurrency when the memory is unknown.
std::int64_t adjustConcurrencyForMemory(std::uint64_t chunkSize,
                                        std::optional<std::uint64_t> availableBytes,
                                        const PushSettings& settings);

// The worker count of a run: memory rule, at most one per chunk, at most what the in-flight
// budget allows (`budgetLimited` tells whether that lowered it); UPLOAD_CONCURRENCY replaces it.
struct Concurrency {
  std::int64_t workers = 1;
  bool budgetLimited = false;
};
Concurrency pipelineConcurrency(std::uint64_t size, std::uint64_t chunkSize,
                                std::optional<std::uint64_t> availableBytes,
                                const PushSettings& settings);

// The pipeline's limit for the producer: max(300, MiB × 30) + attempts × 60 seconds.
std::chrono::seconds pipelineTimeLimit(std::uint64_t size, const PushSettings& settings);

// The two texts shown before and when the pipeline starts, by size.
std::pair<std::string, std::string> uploadMessages(std::uint64_t size);

// Unsigned decimal CRC-32C of the bytes as sent.
std::string calculateChunkChecksum(std::span<const std::uint8_t> data);

// The file name header's encoding: UTF-8 bytes, everything but ASCII letters, digits and "_.-~"
// percent-encoded ("/" too).
std::string encodeUploadFilename(std::string_view name);

}  // namespace qbm::addons::upload
