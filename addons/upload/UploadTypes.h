#pragma once
// What the upload strategies share with the share flow: the push pipeline's outcome, the result
// of one upload attempt, the abort result that ends a share at once, and the upload errors (each
// carries its message and, optionally, a suggested next step for the user).
//
// Thread-safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/Errors.h"
#include "server/Server.h"

namespace qbm::addons::upload {

enum class UploadStatus { SUCCESS, CANCELLED_BY_CHUNK_FAILURE, CANCELLED_BY_USER, TIMEOUT, ERROR };

// "success", "cancelled_by_chunk_failure", "cancelled_by_user", "timeout", "error".
std::string_view uploadStatusText(UploadStatus status);

struct UploadResult {
  bool success = false;
  std::optional<std::string> link;  // the service's download link
  // Pull only: the request handler the sharing server must use while the service fetches.
  server::HandlerFactory requestHandler;
  std::optional<std::string> message;  // why it failed
};

// An attempt that must end the share at once with `exitCode`.
struct UploadAbortResult : UploadResult {
  int exitCode = 0;
};

class UploadOperationalException : public QbmError {
 public:
  explicit UploadOperationalException(const std::string& message,
                                      std::optional<std::string> action = std::nullopt)
      : QbmError(message), action_(std::move(action)) {}
  const std::optional<std::string>& action() const { return action_; }

 private:
  std::optional<std::string> action_;
};

class PauseUploadError : public UploadOperationalException {
 public:
  PauseUploadError(double percentage, std::uint64_t completedChunks, std::uint64_t totalChunks);
  double percentage() const { return percentage_; }
  std::uint64_t completedChunks() const { return completedChunks_; }
  std::uint64_t totalChunks() const { return totalChunks_; }

 private:
  double percentage_;
  std::uint64_t completedChunks_;
  std::uint64_t totalChunks_;
};

class ResumeNotSupportedError : public UploadOperationalException {
 public:
  explicit ResumeNotSupportedError(const std::string& strategyName = "this upload method");
};

class PauseNotSupportedError : public UploadOperationalException {
 public:
  explicit PauseNotSupportedError(const std::string& strategyName = "this upload method");
};

class E2EENotSupportedError : public UploadOperationalException {
 public:
  explicit E2EENotSupportedError(const std::string& strategyName = "this upload method");
};

class ResumeValidationError : public UploadOperationalException {
 public:
  ResumeValidationError(const std::string& reason, const std::string& filePath,
                        std::optional<std::string> action = std::nullopt);
  const std::string& reason() const { return reason_; }
  const std::string& filePath() const { return filePath_; }

 private:
  std::string reason_;
  std::string filePath_;
};

class UploadParameterMismatchError : public UploadOperationalException {
 public:
  UploadParameterMismatchError(const std::string& parameter, const std::string& originalValue,
                               const std::string& requestedValue);
  const std::string& parameter() const { return parameter_; }
  const std::string& originalValue() const { return originalValue_; }
  const std::string& requestedValue() const { return requestedValue_; }

 private:
  std::string parameter_;
  std::string originalValue_;
  std::string requestedValue_;
};

}  // namespace qbm::addons::upload
