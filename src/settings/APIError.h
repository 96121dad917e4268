#pragma once
// Errors of the service API client: raised by the API add-on's handlers, caught by the account
// and upload code.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kernel/Errors.h"

namespace qbm::settings {

// A failed exchange with the service: a message, the HTTP status when there was a reply, and the
// reply body when it was JSON.
class APIError : public QbmError {
 public:
  explicit APIError(const std::string& message, std::optional<int> statusCode = std::nullopt,
                    std::optional<nlohmann::json> response = std::nullopt)
      : QbmError(message), statusCode_(statusCode), response_(std::move(response)) {}

  const std::optional<int>& statusCode() const noexcept { return statusCode_; }
  const std::optional<nlohmann::json>& response() const noexcept { return response_; }

 private:
  std::optional<int> statusCode_;
  std::optional<nlohmann::json> response_;
};

// Credentials missing or invalid (HTTP 401).
class UnauthenticatedError : public APIError {
 public:
  using APIError::APIError;
};

// An authenticated user lacks permission for the resource (HTTP 403).
class UnauthorizedError : public APIError {
 public:
  using APIError::APIError;
};

}  // namespace qbm::settings
