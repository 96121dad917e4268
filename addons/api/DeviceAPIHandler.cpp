/*
 * Signs each get, post and put on behalf of the device. signedRequest stamps the current Unix
 * time, builds the four authentication headers with signedHeaders and sends through the inherited
 * handle. It then turns credential refusals into account errors. The signature covers the method,
 * the path without the base address, the time and a hash of signedBodyText, so that text must
 * match what buildRequest sends byte for byte.
 */
#include "addons/api/DeviceAPIHandler.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "addons/api/RequestSigning.h"
#include "settings/APIError.h"

namespace qbm::addons::api {
namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// An empty string counts as missing just as null does, so a serverTime of "" fails construction
// while 0 passes.
bool missing(const nlohmann::json& value) {
  return value.is_null() || (value.is_string() && value.get<std::string>().empty());
}

// The service's refusal as the account code expects it; other statuses pass unchanged.
[[noreturn]] void raiseMapped(const ServiceStatusError& error) {
  const long status = error.status();
  // Other statuses, e.g. 500, are rethrown unchanged as ServiceStatusError.
  if (status != 400 && status != 401 && status != 403) throw error;
  std::optional<nlohmann::json> reply;
  std::string message = fmt::format("HTTP {} error", status);
  try {
    reply = nlohmann::json::parse(error.body());
    // Once the body parses, the fallback message becomes "Request failed". A "message" member
    // overrides it, and a non-string member is used as its JSON text, so {"message":{"a":1}} gives
    // {"a":1}.
    message = "Request failed";
    if (reply->is_object() && reply->contains("message")) {
      const auto& member = (*reply)["message"];
      message = member.is_string() ? member.get<std::string>() : member.dump();
    }
  } catch (const nlohmann::json::parse_error&) {
    // An unparsable body keeps the "HTTP 401 error" form of message and carries no reply.
    reply.reset();
  }
  const int code = static_cast<int>(status);
  // 403 becomes UnauthorizedError; 400 and 401 both become UnauthenticatedError.
  if (status == 403) throw settings::UnauthorizedError(message, code, std::move(reply));
  throw settings::UnauthenticatedError(message, code, std::move(reply));
}

}  // namespace

std::string signedBodyText(std::string_view method, const settings::RequestOptions& options) {
  const std::string verb = upper(method);
  // GET signs an empty body even if the options carry one; json, dataView and data are tried in
  // the same order buildRequest uses.
  if (verb == "GET") return {};
  if (options.json) return compactJson(*options.json);
  if (options.dataView) return std::string(*options.dataView);
  return options.data.value_or("");
}

DeviceAPIHandler::DeviceAPIHandler(std::string baseUrl, std::string sessionToken,
                                   std::string deviceId, std::string privateKey,
                                   std::shared_ptr<const e2ee::CryptoInterface> crypto,
                                   nlohmann::json serverTime)
    : DefaultAPIHandler(std::move(baseUrl)),
      sessionToken_(std::move(sessionToken)),
      deviceId_(std::move(deviceId)),
      privateKey_(std::move(privateKey)),
      crypto_(std::move(crypto)),
      serverTime_(std::move(serverTime)) {
  if (sessionToken_.empty() || deviceId_.empty() || privateKey_.empty() || !crypto_ ||
      missing(serverTime_)) {
    throw settings::APIError(
        "DeviceAPIHandler initialized with missing credentials - some requests may fail");
  }
}

std::map<std::string, std::string> DeviceAPIHandler::signedHeaders(
    std::string_view method, const std::string& endpoint, const settings::RequestOptions& options,
    std::int64_t timestamp) const {
  const std::string verb = upper(method);
  // The path is relative, e.g. "/api/users", so the signed message does not depend on the
  // handler's base address.
  const std::string path = buildURL(endpoint, options.ns, /*withBaseURL=*/false);
  const std::string message =
      signatureMessage(verb, path, timestamp, bodyHash(signedBodyText(verb, options)));
  return {{"Authorization", "Bearer " + sessionToken_},
          {"X-QBM-Timestamp", std::to_string(timestamp)},
          {"X-QBM-Signature", crypto_->signMessage(message, privateKey_)},
          {"Content-Type", "application/json"}};
}

nlohmann::json DeviceAPIHandler::signedRequest(std::string_view method, const std::string& endpoint,
                                               const settings::RequestOptions& options) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t timestamp = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  settings::RequestOptions signedOptions = options;
  // A header the caller gave wins over the computed one.
  for (auto& [name, value] : signedHeaders(method, endpoint, options, timestamp)) {
    const bool given =
        std::any_of(options.headers.begin(), options.headers.end(), [&name](const auto& header) {
          return ::strcasecmp(header.first.c_str(), name.c_str()) == 0;
        });
    if (!given) signedOptions.headers.emplace(name, std::move(value));
  }
  try {
    return handle(method, endpoint, signedOptions);
  } catch (const ServiceStatusError& error) {
    // raiseMapped never returns, so no value is needed after the catch.
    raiseMapped(error);
  }
}

nlohmann::json DeviceAPIHandler::get(const std::string& endpoint,
                                     const settings::RequestOptions& options) {
  return signedRequest("GET", endpoint, options);
}

nlohmann::json DeviceAPIHandler::post(const std::string& endpoint,
                                      const settings::RequestOptions& options) {
  return signedRequest("POST", endpoint, options);
}

nlohmann::json DeviceAPIHandler::put(const std::string& endpoint,
                                     const settings::RequestOptions& options) {
  return signedRequest("PUT", endpoint, options);
}

}  // namespace qbm::addons::api
