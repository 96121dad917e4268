#pragma once
// The service API client interface, and the request-less stand-in used when the API add-on is
// absent. The API add-on derives its plain and device handlers from APIHandler.

#include <any>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbm::settings {

// One part of a multipart body.
struct FilePart {
  std::string fieldName;
  std::string fileName;
  std::string contentType;
  std::string content;
  // Set: sent instead of `content`, without a copy; the bytes must outlive the call.
  std::optional<std::string_view> contentView{};
};

// What a caller passes through unchanged to the HTTP client for one request.
struct RequestOptions {
  std::string ns = "api";                            // namespace of the path ("" = none)
  nlohmann::json params = nlohmann::json::object();  // query parameters
  std::optional<std::string> data;                   // raw body
  // Set: the raw body, sent without a copy (upload chunks); the bytes must outlive the call.
  std::optional<std::string_view> dataView;
  std::map<std::string, std::string> form;           // form fields
  std::optional<nlohmann::ordered_json> json;        // JSON body, members in insertion order
  std::vector<FilePart> files;                       // multipart parts
  std::map<std::string, std::string> headers;
  std::optional<std::chrono::milliseconds> connectTimeout;
  std::optional<std::chrono::milliseconds> readTimeout;
  std::optional<std::chrono::milliseconds> totalTimeout;  // whole-request limit
  bool csrf = false;  // post only: fetch and send the CSRF token first
};

// What getAPIHandler hands to the API add-on's factory for a "device" handler. `crypto` holds
// the add-on's crypto interface (its type lives above this layer).
struct APIHandlerOptions {
  std::string baseUrl;  // empty = the service base address
  std::string sessionToken;
  std::string deviceId;
  std::string privateKey;  // secret: never log
  nlohmann::json serverTime;
  std::any crypto;
};

// A client of the service's web API. Replies are parsed JSON.
// Thread-safety: a handler keeps no per-request state; one object is used by one thread at a
// time unless the implementation says otherwise.
class APIHandler {
 public:
  virtual ~APIHandler() = default;
  virtual std::string getServerURL() const = 0;
  virtual nlohmann::json get(const std::string& endpoint, const RequestOptions& options) = 0;
  virtual nlohmann::json post(const std::string& endpoint, const RequestOptions& options) = 0;
  virtual nlohmann::json put(const std::string& endpoint, const RequestOptions& options) = 0;
};

// Makes no request: every call answers {"success": false, "message": "Dummy API handler - no
// real requests made"}. Thread-safety: stateless.
class DummyAPIHandler final : public APIHandler {
 public:
  std::string getServerURL() const override { return "http://127.0.0.1"; }
  nlohmann::json get(const std::string& endpoint, const RequestOptions& options) override;
  nlohmann::json post(const std::string& endpoint, const RequestOptions& options) override;
  nlohmann::json put(const std::string& endpoint, const RequestOptions& options) override;
};

}  // namespace qbm::settings
