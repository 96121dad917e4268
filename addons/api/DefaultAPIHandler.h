#pragma once
// The plain client of the service's web API: sends a request as given and answers the reply
// parsed as JSON. DeviceAPIHandler adds signing; UploadAPIHandler replaces the transport.
//
// Errors: a reply status of 400 or above throws ServiceStatusError (with the reply body); a
// body that is not JSON throws qbm::ServerReturnError; transport failures throw
// qbm::ConnectionError. Requests that carry credentials (a bearer token or a signature) are
// refused over plain http to anything but loopback, and never follow redirects.
//
// Thread-safety: any number of threads may share a handler. One client (and its connections) is
// kept for the requests of one thread at a time; a request that finds it in use makes its own,
// and the CSRF exchange uses one session of its own for its two requests.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/HttpClient.h"
#include "settings/APIHandler.h"

namespace qbm::addons::api {

// A reply status of 400 or above, with the reply.
class ServiceStatusError : public net::HttpStatusError {
 public:
  ServiceStatusError(long status, const std::string& message, std::string body)
      : net::HttpStatusError(status, message), body_(std::move(body)) {}
  const std::string& body() const { return body_; }

 private:
  std::string body_;
};

class DefaultAPIHandler : public settings::APIHandler {
 public:
  // An empty base address means SERVER.
  explicit DefaultAPIHandler(std::string baseUrl = {});

  // SERVER of the add-on, not this handler's base address.
  std::string getServerURL() const override;
  const std::string& baseUrl() const { return baseUrl_; }

  nlohmann::json get(const std::string& endpoint, const settings::RequestOptions& options) override;
  nlohmann::json post(const std::string& endpoint,
                      const settings::RequestOptions& options) override;
  nlohmann::json put(const std::string& endpoint, const settings::RequestOptions& options) override;

  // The common sending step; `method` is "get", "post" or "put" in any case. With `session` the
  // request goes through that client (its cookies and connections), else through a new one.
  virtual nlohmann::json handle(std::string_view method, const std::string& endpoint,
                                const settings::RequestOptions& options,
                                net::HttpClient* session = nullptr);

  // "{baseUrl}/{namespace}/{endpoint}" (or "/{namespace}/{endpoint}" without the base);
  // one leading "/" of the endpoint is dropped; an empty namespace leaves its part out.
  std::string buildURL(std::string_view endpoint, std::string_view ns = "api",
                       bool withBaseURL = true) const;

 protected:
  // The wire request for `options`: query parameters, body, headers and time-outs.
  static net::HttpRequest buildRequest(std::string_view method, const std::string& url,
                                       const settings::RequestOptions& options);
  // Client options of a new client for `options` sent to `url`: the time-outs, and no proxy for
  // credentials on plain http (loopback only, see send).
  static net::ClientOptions clientOptions(const settings::RequestOptions& options,
                                          std::string_view url);
  // Sends on `client`, after the credentials check; throws ServiceStatusError for >= 400.
  static net::HttpResponse send(net::HttpClient& client, net::HttpRequest request);

 private:
  nlohmann::json postWithCsrf(const std::string& endpoint, const settings::RequestOptions& options);

  // The client kept between requests, so a run of requests to the service reuses its TLS
  // connection instead of a handshake each; remade when a request needs other client options.
  struct KeptClient {
    std::mutex mutex;  // a request that finds it busy (another thread) uses a client of its own
    std::unique_ptr<net::HttpClient> client;
    net::ClientOptions options;
  };

  std::string baseUrl_;
  std::unique_ptr<KeptClient> kept_ = std::make_unique<KeptClient>();
};

// The form-URL encoding of query parameters and form fields: booleans as "True" / "False",
// numbers in decimal, a list as the same key repeated, null left out.
std::string encodeForm(const nlohmann::json& fields);

// True when `url` is https, or http to a loopback host (127.0.0.0/8, ::1, localhost, *.localhost).
bool isSafeForCredentials(std::string_view url);

}  // namespace qbm::addons::api
