/*
 * Builds HTTP requests for the service's web API, sends them and parses the replies as JSON. get,
 * post and put all go through handle, which builds the URL and assembles the wire request with
 * buildRequest. It then passes the request to send, which checks any credentials against the URL's
 * scheme and host and turns a status of 400 or more into ServiceStatusError. A kept client,
 * guarded by a mutex, is reused while its options match. A post with csrf set first fetches the
 * page on a cookie session and scrapes the token from it.
 */
#include "addons/api/DefaultAPIHandler.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "addons/api/RequestSigning.h"
#include "addons/api/ServiceSettings.h"
#include "kernel/Logging.h"
#include "settings/APIError.h"

namespace qbm::addons::api {
namespace {

// The token's value starts right after this prefix in the fetched page and runs to the next double
// quote.
constexpr std::string_view CSRF_MARKER = R"(name="csrfmiddlewaretoken" value=")";

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Percent-encoding of one form component; a blank becomes "+".
std::string quotePlus(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    // Letters, digits and _ . - ~ pass unchanged; every other byte, including each byte of a
    // multi-byte UTF-8 character, becomes %XX in upper-case hex, so "a b/é" gives "a+b%2F%C3%A9".
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string formValue(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Numbers, objects and nested arrays fall through to dump, so 3 gives "3" and 2.5 gives "2.5".
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

// Header names compare without case, so "authorization" counts as well; only clientOptions uses
// this, to choose the proxy.
bool carriesCredentials(const std::map<std::string, std::string>& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const auto& header) {
    return ::strcasecmp(header.first.c_str(), "Authorization") == 0 ||
           ::strcasecmp(header.first.c_str(), "X-QBM-Signature") == 0;
  });
}

bool hasHeader(const net::Headers& headers, const char* name) {
  return headers.find(name) != headers.end();
}

// Strips the query so that error messages and logs carry no parameter values.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

// Keys follow the json object's iteration order; for {"a":[1,null,true],"b":"x y"} the result is
// "a=1&a=True&b=x+y", with the null item dropped.
std::string encodeForm(const nlohmann::json& fields) {
  std::string out;
  const auto add = [&out](const std::string& key, const nlohmann::json& value) {
    if (value.is_null()) return;
    // The separator is written only before a later pair, so skipped nulls leave no stray '&'.
    if (!out.empty()) out += '&';
    out += quotePlus(key) + '=' + quotePlus(formValue(value));
  };
  for (const auto& [key, value] : fields.items()) {
    if (value.is_array()) {
      for (const auto& item : value) add(key, item);
    } else {
      add(key, value);
    }
  }
  return out;
}

bool isSafeForCredentials(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  const std::string scheme = upper(url.substr(0, schemeEnd));
  if (scheme == "HTTPS") return true;
  if (scheme != "HTTP") return false;
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host;
  if (authority.starts_with('[')) {
    host = std::string(authority.substr(1, authority.find(']') - 1));
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The size test keeps the bare ".localhost" from counting, while "a.localhost" (11 characters)
  // passes.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

DefaultAPIHandler::DefaultAPIHandler(std::string baseUrl)
    : baseUrl_(baseUrl.empty() ? SERVER() : std::move(baseUrl)) {}

std::string DefaultAPIHandler::getServerURL() const { return SERVER(); }

std::string DefaultAPIHandler::buildURL(std::string_view endpoint, std::string_view ns,
                                        bool withBaseURL) const {
  if (endpoint.starts_with('/')) endpoint.remove_prefix(1);
  const std::string path = ns.empty() ? std::string(endpoint) : fmt::format("{}/{}", ns, endpoint);
  return withBaseURL ? fmt::format("{}/{}", baseUrl_, path) : "/" + path;
}

nlohmann::json DefaultAPIHandler::get(const std::string& endpoint,
                                      const settings::RequestOptions& options) {
  return handle("get", endpoint, options);
}

nlohmann::json DefaultAPIHandler::post(const std::string& endpoint,
                                       const settings::RequestOptions& options) {
  // The CSRF exchange needs a cookie session of its own, so it does not use the kept client.
  if (options.csrf) return postWithCsrf(endpoint, options);
  return handle("post", endpoint, options);
}

nlohmann::json DefaultAPIHandler::put(const std::string& endpoint,
                                      const settings::RequestOptions& options) {
  return handle("put", endpoint, options);
}

nlohmann::json DefaultAPIHandler::handle(std::string_view method, const std::string& endpoint,
                                         const settings::RequestOptions& options,
                                         net::HttpClient* session) {
  const std::string url = buildURL(endpoint, options.ns);
  net::HttpRequest request = buildRequest(method, url, options);
  // A caller's session (the CSRF exchange) is used as is so its cookies go along, and the kept
  // client is left untouched.
  if (session != nullptr) return send(*session, std::move(request)).json();
  net::ClientOptions wanted = clientOptions(options, url);
  // try_to_lock never blocks: a second thread that finds the kept client busy sends on a throwaway
  // client instead of waiting.
  std::unique_lock lock(kept_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    net::HttpClient client(std::move(wanted));
    return send(client, std::move(request)).json();
  }
  // clientOptions sets only these three members.
  const net::ClientOptions& held = kept_->options;
  // The kept client is remade when absent or when any option clientOptions can set differs, e.g. a
  // longer read timeout, so a request never runs with another request's time-outs or proxy.
  if (!kept_->client || held.connectTimeout != wanted.connectTimeout ||
      held.readTimeout != wanted.readTimeout || held.proxy != wanted.proxy) {
    kept_->options = wanted;
    kept_->client = std::make_unique<net::HttpClient>(std::move(wanted));
  }
  // The lock stays held through the send, so the kept client serves one request at a time.
  return send(*kept_->client, std::move(request)).json();
}

net::HttpRequest DefaultAPIHandler::buildRequest(std::string_view method, const std::string& url,
                                                 const settings::RequestOptions& options) {
  net::HttpRequest request;
  request.method = upper(method);
  request.url = url;
  // Parameters are joined with '&' when the URL already has a query; an empty object or a
  // non-object adds nothing.
  if (options.params.is_object() && !options.params.empty()) {
    request.url += (url.find('?') == std::string::npos ? '?' : '&') + encodeForm(options.params);
  }
  for (const auto& [name, value] : options.headers) request.headers.emplace(name, value);
  // Body sources exclude each other and are checked in this order: files (with form fields as
  // plain parts), json, dataView, data, then form. Options holding both form and json therefore
  // send only the json.
  if (!options.files.empty()) {
    for (const auto& [name, value] : options.form) {
      request.multipart.push_back({name, value, std::nullopt, std::nullopt, std::nullopt});
    }
    for (const auto& file : options.files) {
      net::MultipartPart part{file.fieldName, file.content, std::nullopt, file.fileName,
                              std::nullopt};
      if (!file.contentType.empty()) part.contentType = file.contentType;
      part.dataView = file.contentView;
      request.multipart.push_back(std::move(part));
    }
  } else if (options.json) {
    // The compact text is both what is sent and what a signature covers.
    request.body = compactJson(*options.json);
    if (!hasHeader(request.headers, "Content-Type")) {
      request.headers.emplace("Content-Type", "application/json");
    }
  } else if (options.dataView) {
    request.bodyView = options.dataView;
  } else if (options.data) {
    request.body = *options.data;
  } else if (!options.form.empty()) {
    request.body = encodeForm(nlohmann::json(options.form));
    if (!hasHeader(request.headers, "Content-Type")) {
      request.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    }
  }
  // These per-request time-outs go on the request itself, unlike the connect and read time-outs
  // that shape the client.
  if (options.readTimeout) request.readTimeout = options.readTimeout;
  if (options.totalTimeout) request.totalTimeout = options.totalTimeout;
  return request;
}

net::ClientOptions DefaultAPIHandler::clientOptions(const settings::RequestOptions& options,
                                                    std::string_view url) {
  net::ClientOptions client;
  if (options.connectTimeout) client.connectTimeout = *options.connectTimeout;
  if (options.readTimeout) client.readTimeout = *options.readTimeout;
  // A token sent over plain http (loopback only, see send) must not pass through a proxy.
  if (carriesCredentials(options.headers) && upper(url.substr(0, 7)) == "HTTP://") {
    client.proxy = "";
  }
  return client;
}

net::HttpResponse DefaultAPIHandler::send(net::HttpClient& client, net::HttpRequest request) {
  // The check runs on the finished request, after any query was appended, so the URL tested is the
  // one that is sent.
  const bool credentials =
      hasHeader(request.headers, "Authorization") || hasHeader(request.headers, "X-QBM-Signature");
  if (credentials) {
    if (!isSafeForCredentials(request.url)) {
      throw settings::APIError("Refusing to send credentials over plain HTTP to a remote host");
    }
    // A redirect could carry them to another scheme or host.
    request.followRedirects = false;
  }
  net::HttpResponse response = client.request(request);
  // The reply body moves into the exception so that callers such as DeviceAPIHandler can parse the
  // service's message.
  if (response.status >= 400) {
    throw ServiceStatusError(
        response.status, fmt::format("HTTP {} for {}", response.status, withoutQuery(request.url)),
        std::move(response.body));
  }
  return response;
}

// Uses two requests on one cookie session. First the page at the same URL is fetched and the token
// value is scraped from it. Then the post goes through handle with that session, so any cookie the
// page set goes along with the token.
nlohmann::json DefaultAPIHandler::postWithCsrf(const std::string& endpoint,
                                               const settings::RequestOptions& options) {
  const std::string url = buildURL(endpoint, options.ns);
  net::ClientOptions sessionOptions = clientOptions(options, url);
  sessionOptions.cookies = true;
  net::HttpClient session(sessionOptions);
  net::HttpRequest page;
  page.url = url;
  if (options.readTimeout) page.readTimeout = options.readTimeout;
  const std::string text = session.request(page).body;

  std::string token;
  if (const auto start = text.find(CSRF_MARKER); start != std::string::npos) {
    const auto valueStart = start + CSRF_MARKER.size();
    const auto valueEnd = text.find('"', valueStart);
    if (valueEnd != std::string::npos) token = text.substr(valueStart, valueEnd - valueStart);
  }
  // Without a token the post is still sent, on the kept client or a fresh one rather than on this
  // session.
  if (token.empty()) {
    kernel::getLogger("API")->warn("No CSRF token found at {}", withoutQuery(url));
    return handle("post", endpoint, options);
  }
  settings::RequestOptions withToken = options;
  // The token goes in as a form field and the page URL as Referer; the caller's own form fields
  // stay in the copy.
  withToken.form["csrfmiddlewaretoken"] = token;
  withToken.headers["Referer"] = url;
  return handle("post", endpoint, withToken, &session);
}

}  // namespace qbm::addons::api
