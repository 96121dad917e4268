#pragma once
// The HTTP pieces every route of the service shares: message types, JSON and HTML answers, and
// reading query and form values.
//
// Thread-safety: pure functions.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/HtmlEscaping.h"

namespace qbm::service {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpStatus = boost::beast::http::status;

HttpResponse jsonReply(const HttpRequest& request, HttpStatus status,
                       const nlohmann::ordered_json& body);
// {"success": false, "message": message}
HttpResponse jsonFailure(const HttpRequest& request, HttpStatus status, std::string message);
// The same for a request whose body was not read (only its header is known).
template <class Body>
HttpResponse jsonFailure(const boost::beast::http::request<Body>& header, HttpStatus status,
                         std::string message) {
  HttpRequest request(header.method(), header.target(), header.version());
  request.keep_alive(header.keep_alive());
  return jsonFailure(request, status, std::move(message));
}
HttpResponse htmlReply(const HttpRequest& request, HttpStatus status, std::string html);

// The value of `name` in the query text, undecoded.
std::optional<std::string_view> rawQueryValue(std::string_view target, std::string_view name);
// The value of `name` in the query text, decoded ("+" is a space); none when absent or malformed.
std::optional<std::string> queryValue(std::string_view target, std::string_view name);

// Fields of an application/x-www-form-urlencoded body (the first of repeated names); none when
// it is malformed or has more than `maxFields` fields.
std::optional<std::map<std::string, std::string>> parseForm(std::string_view body,
                                                            std::size_t maxFields = 16);

std::string headerValue(const HttpRequest& request, std::string_view name);
// A decimal number >= 0 and nothing else (no sign, no spaces), as headers, form fields and
// query values carry sizes and indexes; none otherwise.
std::optional<std::int64_t> wholeNumber(std::string_view text);
// The value of cookie `name` in the request's Cookie headers.
std::optional<std::string> cookieValue(const HttpRequest& request, std::string_view name);
// True for a browser navigation (it accepts HTML); program clients get JSON.
bool wantsHtml(const HttpRequest& request);

using kernel::escapeHtml;

}  // namespace qbm::service
