/*
 * Builds the push upload settings from environment variables and derives chunk size, worker count,
 * time limit, messages and chunk checksums from them. fromEnvironment reads each variable over its
 * default, then resets values that would stop the pipeline from working; current caches that
 * result once per process. pipelineConcurrency builds on adjustConcurrencyForMemory and then caps
 * the result by chunk count and the in-flight budget.
 */
#include "addons/upload/PushSettings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "kernel/Environment.h"
#include "reader/Crc32c.h"

namespace qbm::addons::upload {
namespace {

constexpr std::uint64_t ONE_MB = 1'048'576;
constexpr std::uint64_t ONE_GB = 1'073'741'824;

// A zero, negative or unparsable value gives no override.
std::optional<std::int64_t> positiveOverride(const char* name) {
  const auto text = kernel::envNonEmpty(name);
  if (!text) return std::nullopt;
  const auto value = kernel::parseLenientInteger<std::int64_t>(*text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

}  // namespace

PushSettings PushSettings::fromEnvironment() {
  using kernel::envOr;
  PushSettings s;
  s.queueSize = envOr("UPLOAD_DEFAULT_QUEUE_SIZE", s.queueSize);
  s.maxConcurrentChunks = envOr("UPLOAD_DEFAULT_MAX_CURRENT_UPLOAD_CHUNKS", s.maxConcurrentChunks);
  s.memoryUsageRatio = envOr("UPLOAD_MEMORY_USAGE_RATIO", s.memoryUsageRatio);
  s.minConcurrency = envOr("UPLOAD_MIN_CONCURRENCY", s.minConcurrency);
  s.fallbackConcurrency = envOr("UPLOAD_FALLBACK_CONCURRENCY", s.fallbackConcurrency);
  s.minChunkSizeMB = envOr("UPLOAD_MIN_CHUNK_SIZE_MB", s.minChunkSizeMB);
  s.maxChunkSizeMB = envOr("UPLOAD_MAX_CHUNK_SIZE_MB", s.maxChunkSizeMB);
  s.maxRetriesPerChunk = envOr("UPLOAD_DEFAULT_MAX_RETRIES_PER_CHUNK", s.maxRetriesPerChunk);
  s.initialRetryDelaySeconds =
      envOr("UPLOAD_DEFAULT_INITIAL_RETRY_DELAY_SECONDS", s.initialRetryDelaySeconds);
  s.retryBackoffFactor = envOr("UPLOAD_DEFAULT_RETRY_BACKOFF_FACTOR", s.retryBackoffFactor);
  s.retryJitterSeconds = envOr("UPLOAD_DEFAULT_RETRY_JITTER_SECONDS", s.retryJitterSeconds);
  s.chunkUploadTimeout = envOr("UPLOAD_DEFAULT_CHUNK_UPLOAD_TIMEOUT", s.chunkUploadTimeout);
  s.chunkExecutorTimeout = envOr("UPLOAD_DEFAULT_CHUNK_EXECUTOR_TIMEOUT", s.chunkExecutorTimeout);
  s.minStallTimeoutSeconds =
      envOr("UPLOAD_DEFAULT_MIN_STALL_TIMEOUT_SECONDS", s.minStallTimeoutSeconds);
  s.stallSpeedThresholdMBps =
      envOr("UPLOAD_DEFAULT_STALL_SPEED_THRESHOLD_MBPS", s.stallSpeedThresholdMBps);
  s.commitTimeout = envOr("UPLOAD_DEFAULT_COMMIT_TIMEOUT", s.commitTimeout);
  s.inflightBudgetMB = envOr("UPLOAD_DEFAULT_INFLIGHT_BUDGET_MB", s.inflightBudgetMB);
  s.concurrency = positiveOverride("UPLOAD_CONCURRENCY");
  // Values that would stop the pipeline from working at all keep their defaults.
  const PushSettings d;
  if (s.queueSize < 1) s.queueSize = d.queueSize;
  if (s.minConcurrency < 1) s.minConcurrency = d.minConcurrency;
  // The maximum is raised to the minimum rather than reset, so the clamp in
  // adjustConcurrencyForMemory stays valid.
  if (s.maxConcurrentChunks < s.minConcurrency) s.maxConcurrentChunks = s.minConcurrency;
  if (s.fallbackConcurrency < 1) s.fallbackConcurrency = d.fallbackConcurrency;
  // Written negated so that a NaN also falls back to the default.
  if (!(s.memoryUsageRatio > 0 && s.memoryUsageRatio <= 1)) s.memoryUsageRatio = d.memoryUsageRatio;
  if (s.minChunkSizeMB < 1) s.minChunkSizeMB = d.minChunkSizeMB;
  if (s.maxChunkSizeMB < s.minChunkSizeMB) s.maxChunkSizeMB = s.minChunkSizeMB;
  if (s.maxRetriesPerChunk < 1) s.maxRetriesPerChunk = d.maxRetriesPerChunk;
  if (s.initialRetryDelaySeconds < 0) s.initialRetryDelaySeconds = d.initialRetryDelaySeconds;
  if (s.retryBackoffFactor < 1) s.retryBackoffFactor = d.retryBackoffFactor;
  // The negated test also catches NaN.
  if (!(s.retryJitterSeconds >= 0)) s.retryJitterSeconds = d.retryJitterSeconds;
  if (s.chunkUploadTimeout < 1) s.chunkUploadTimeout = d.chunkUploadTimeout;
  if (s.chunkExecutorTimeout < 1) s.chunkExecutorTimeout = d.chunkExecutorTimeout;
  if (s.minStallTimeoutSeconds < 0) s.minStallTimeoutSeconds = d.minStallTimeoutSeconds;
  if (!(s.stallSpeedThresholdMBps > 0)) s.stallSpeedThresholdMBps = d.stallSpeedThresholdMBps;
  if (s.commitTimeout < 1) s.commitTimeout = d.commitTimeout;
  if (s.inflightBudgetMB < 1) s.inflightBudgetMB = d.inflightBudgetMB;
  return s;
}

const PushSettings& PushSettings::current() {
  // Read once on first use and initialised thread-safely; later changes to the environment are not
  // seen.
  static const PushSettings settings = fromEnvironment();
  return settings;
}

std::uint64_t PushSettings::minChunkSize() const {
  return static_cast<std::uint64_t>(minChunkSizeMB) * ONE_MB;
}
std::uint64_t PushSettings::maxChunkSize() const {
  return static_cast<std::uint64_t>(maxChunkSizeMB) * ONE_MB;
}
std::uint64_t PushSettings::inflightBudget() const {
  return static_cast<std::uint64_t>(inflightBudgetMB) * ONE_MB;
}

// Picks the chunk size of the first bracket that holds the size, e.g. 1 GiB falls under 2 GiB and
// gets 8 MiB, and anything above 512 GiB gets 256 MiB. The result is then clamped to the
// configured range.
std::uint64_t calculateOptimalChunkSize(std::uint64_t size, const PushSettings& settings) {
  static constexpr std::pair<std::uint64_t, std::uint64_t> kTable[] = {
      {100 * ONE_MB, 4 * ONE_MB},  {500 * ONE_MB, 4 * ONE_MB},  {2 * ONE_GB, 8 * ONE_MB},
      {8 * ONE_GB, 16 * ONE_MB},   {32 * ONE_GB, 32 * ONE_MB},  {128 * ONE_GB, 64 * ONE_MB},
      {512 * ONE_GB, 128 * ONE_MB},
  };
  std::uint64_t chunk = 256 * ONE_MB;
  for (const auto& [limit, value] : kTable) {
    if (size <= limit) {
      chunk = value;
      break;
    }
  }
  chunk = std::clamp(chunk, settings.minChunkSize(), settings.maxChunkSize());
  // An item smaller than its chunk becomes a single chunk of its own size, even below the minimum;
  // e.g. 3 MiB gives 3 MiB. Size 0 keeps the chunk size.
  if (size > 0 && size < chunk) chunk = size;
  return chunk;
}

std::optional<std::uint64_t> availableMemory() {
  // Reads the Linux line "MemAvailable:  N kB"; a missing file or line, or any unit other than kB,
  // gives nullopt.
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemAvailable:")) continue;
    std::istringstream fields(line.substr(13));
    std::uint64_t kib = 0;
    std::string unit;
    if (fields >> kib >> unit && unit == "kB") return kib * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

std::int64_t adjustConcurrencyForMemory(std::uint64_t chunkSize,
                                        std::optional<std::uint64_t> availableBytes,
                                        const PushSettings& settings) {
  // With unknown memory the fallback value is returned as is, without the clamp.
  if (!availableBytes) return settings.fallbackConcurrency;
  const double usable = static_cast<double>(*availableBytes) * settings.memoryUsageRatio;
  // E.g. 8 GiB available, ratio 0.5 and 16 MiB chunks give 256 workers before the clamp.
  const std::int64_t n =
      chunkSize == 0 ? 8 : static_cast<std::int64_t>(usable / static_cast<double>(chunkSize));
  return std::clamp(n, settings.minConcurrency, settings.maxConcurrentChunks);
}

Concurrency pipelineConcurrency(std::uint64_t size, std::uint64_t chunkSize,
                                std::optional<std::uint64_t> availableBytes,
                                const PushSettings& settings) {
  Concurrency result;
  std::int64_t workers = adjustConcurrencyForMemory(chunkSize, availableBytes, settings);
  if (chunkSize > 0) {
    // No more workers than chunks, e.g. 10 MiB in 4 MiB chunks gives 3.
    const auto chunks = static_cast<std::int64_t>((size + chunkSize - 1) / chunkSize);
    workers = std::min(workers, chunks);
    // E.g. a 256 MiB budget with 64 MiB chunks allows 4 workers; the budget is never below 1.
    const auto budget =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(settings.inflightBudget() / chunkSize));
    if (workers > budget) {
      workers = budget;
      result.budgetLimited = true;
    }
  }
  // An explicit concurrency replaces all of the above, though budgetLimited stays as computed.
  if (settings.concurrency) workers = *settings.concurrency;
  // At least one worker, e.g. for an empty item with zero chunks.
  result.workers = std::max<std::int64_t>(1, workers);
  return result;
}

// 30 s per MiB with a 300 s minimum, plus 60 s per retry, e.g. 1 GiB gives 30720 s plus retries *
// 60.
std::chrono::seconds pipelineTimeLimit(std::uint64_t size, const PushSettings& settings) {
  const double bySize = static_cast<double>(size) / static_cast<double>(ONE_MB) * 30.0;
  const auto base = static_cast<std::int64_t>(std::max(300.0, bySize));
  return std::chrono::seconds(base + settings.maxRetriesPerChunk * 60);
}

std::pair<std::string, std::string> uploadMessages(std::uint64_t size) {
  const double gb = static_cast<double>(size) / static_cast<double>(ONE_GB);
  if (gb < 1) return {"Starting upload...", "Uploading..."};
  if (gb < 10) {
    return {fmt::format("Preparing your {:.1f} GB file...", gb),
            "Initializing transfer... Progress will be shown momentarily."};
  }
  return {fmt::format(
              "Processing {:.1f} GB file. The transfer will be handled in chunks for stability "
              "and speed.",
              gb),
          "Reading initial data chunks and starting concurrent uploads..."};
}

// CRC32C as decimal text, the form chunkRequest compares with the echoed checksum.
std::string calculateChunkChecksum(std::span<const std::uint8_t> data) {
  return std::to_string(reader::crc32c(data));
}

// Keeps unreserved characters and percent-encodes every other byte in uppercase hex, so a space
// becomes %20 and a multi-byte UTF-8 character becomes several escapes.
std::string encodeUploadFilename(std::string_view name) {
  std::string out;
  for (const unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace qbm::addons::upload
