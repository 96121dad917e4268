/*
 * Gives the upload statuses their text names and builds the user-facing messages of the upload
 * errors. Each error constructor formats its message once and hands it, with an optional suggested
 * action, to UploadOperationalException, while keeping the raw parts as fields for callers that
 * inspect them.
 */
#include "addons/upload/UploadTypes.h"

#include <fmt/format.h>

#include <filesystem>

namespace qbm::addons::upload {

// The trailing return covers a value outside the listed enumerators.
std::string_view uploadStatusText(UploadStatus status) {
  switch (status) {
    case UploadStatus::SUCCESS:
      return "success";
    case UploadStatus::CANCELLED_BY_CHUNK_FAILURE:
      return "cancelled_by_chunk_failure";
    case UploadStatus::CANCELLED_BY_USER:
      return "cancelled_by_user";
    case UploadStatus::TIMEOUT:
      return "timeout";
    case UploadStatus::ERROR:
      return "error";
  }
  return "error";
}

// One decimal place: 41.666 with 5 of 12 chunks gives "Upload paused at 41.7% (5/12 chunks
// completed)".
PauseUploadError::PauseUploadError(double percentage, std::uint64_t completedChunks,
                                   std::uint64_t totalChunks)
    : UploadOperationalException(fmt::format("Upload paused at {:.1f}% ({}/{} chunks completed)",
                                             percentage, completedChunks, totalChunks)),
      percentage_(percentage),
      completedChunks_(completedChunks),
      totalChunks_(totalChunks) {}

// The strategy name is appended verbatim; the header's default reads "this upload method".
ResumeNotSupportedError::ResumeNotSupportedError(const std::string& strategyName)
    : UploadOperationalException("Resume functionality is not supported for " + strategyName) {}

PauseNotSupportedError::PauseNotSupportedError(const std::string& strategyName)
    : UploadOperationalException("Pause functionality is not supported for " + strategyName) {}

E2EENotSupportedError::E2EENotSupportedError(const std::string& strategyName)
    : UploadOperationalException("E2E encryption is not supported for " + strategyName) {}

namespace {
// An empty path gives "file"; a path ending in a separator has an empty file name, so
// "/data/photos/" falls back to its parent's name, "photos".
std::string lastComponent(const std::string& path) {
  if (path.empty()) return "file";
  const std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? std::filesystem::path(path).parent_path().filename().string() : name;
}
}  // namespace

// The message names only the last component, while filePath_ keeps the path exactly as given and
// reason_ keeps the bare reason.
ResumeValidationError::ResumeValidationError(const std::string& reason, const std::string& filePath,
                                             std::optional<std::string> action)
    : UploadOperationalException(
          fmt::format("Cannot resume upload for {}: {}", lastComponent(filePath), reason),
          std::move(action)),
      reason_(reason),
      filePath_(filePath) {}

// Both values are quoted verbatim, so "chunkSize", "4" and "8" read "Resume parameter mismatch:
// chunkSize was '4' but '8' was requested".
UploadParameterMismatchError::UploadParameterMismatchError(const std::string& parameter,
                                                           const std::string& originalValue,
                                                           const std::string& requestedValue)
    : UploadOperationalException(
          fmt::format("Resume parameter mismatch: {} was '{}' but '{}' was requested", parameter,
                      originalValue, requestedValue)),
      parameter_(parameter),
      originalValue_(originalValue),
      requestedValue_(requestedValue) {}

}  // namespace qbm::addons::upload
