#pragma once
// The client for requests made on behalf of this device: each request carries the account's
// session token and a signature made with the device's private key over the method, path,
// time and a hash of the body (see RequestSigning.h), and credential refusals become
// UnauthenticatedError (400, 401) or UnauthorizedError (403).
//
// Holds the device's private key (never logged) and borrows nothing.
// Thread-safety: immutable after construction; may be shared by threads.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "addons/api/DefaultAPIHandler.h"
#include "e2ee/CryptoInterface.h"

namespace qbm::addons::api {

class DeviceAPIHandler : public DefaultAPIHandler {
 public:
  // Throws settings::APIError "DeviceAPIHandler initialized with missing credentials - some
  // requests may fail" when any credential is missing or empty.
  DeviceAPIHandler(std::string baseUrl, std::string sessionToken, std::string deviceId,
                   std::string privateKey, std::shared_ptr<const e2ee::CryptoInterface> crypto,
                   nlohmann::json serverTime);

  nlohmann::json get(const std::string& endpoint, const settings::RequestOptions& options) override;
  nlohmann::json post(const std::string& endpoint,
                      const settings::RequestOptions& options) override;
  nlohmann::json put(const std::string& endpoint, const settings::RequestOptions& options) override;

  // The four headers of a request signed at `timestamp` (Unix seconds).
  std::map<std::string, std::string> signedHeaders(std::string_view method,
                                                   const std::string& endpoint,
                                                   const settings::RequestOptions& options,
                                                   std::int64_t timestamp) const;

  const std::string& deviceId() const { return deviceId_; }
  const nlohmann::json& serverTime() const { return serverTime_; }

 private:
  nlohmann::json signedRequest(std::string_view method, const std::string& endpoint,
                               const settings::RequestOptions& options);

  std::string sessionToken_;
  std::string deviceId_;
  std::string privateKey_;
  std::shared_ptr<const e2ee::CryptoInterface> crypto_;
  nlohmann::json serverTime_;
};

// The text a signature covers for the request's body: the compact JSON of a JSON body, else the
// raw body; nothing for GET.
std::string signedBodyText(std::string_view method, const settings::RequestOptions& options);

}  // namespace qbm::addons::api
