/*
 * Builds the service's JSON and HTML responses and reads values out of request targets, form
 * bodies, headers and cookies. jsonReply and htmlReply both start from baseReply, so every answer
 * carries the same server, caching and keep-alive headers, and they set the body before calling
 * prepare_payload. Query and form values are split on "&" and "=" and then passed through
 * formDecode.
 */
#include "tools/service/HttpMessages.h"

#include <charconv>

#include "kernel/PercentDecoding.h"

namespace qbm::service {

namespace http = boost::beast::http;

namespace {

// Copies the request's HTTP version and keep-alive choice, so the connection stays open or closes
// as the client asked. "no-store" keeps answers that carry tokens out of caches.
HttpResponse baseReply(const HttpRequest& request, HttpStatus status, std::string_view type) {
  HttpResponse response(status, request.version());
  response.set(http::field::server, "qbm-relay");
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  return response;
}

// "+" becomes a space before percent-decoding, so "%2B" still decodes to a literal "+". A
// malformed escape such as "%zz" yields none.
std::optional<std::string> formDecode(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return kernel::percentDecode(spaced, kernel::MalformedEscape::Refuse);
}

}  // namespace

HttpResponse jsonReply(const HttpRequest& request, HttpStatus status,
                       const nlohmann::ordered_json& body) {
  HttpResponse response = baseReply(request, status, "application/json");
  response.body() = body.dump();
  // prepare_payload sets Content-Length from the body just assigned, so it must come after that
  // assignment.
  response.prepare_payload();
  return response;
}

HttpResponse jsonFailure(const HttpRequest& request, HttpStatus status, std::string message) {
  return jsonReply(request, status,
                   nlohmann::ordered_json{{"success", false}, {"message", std::move(message)}});
}

HttpResponse htmlReply(const HttpRequest& request, HttpStatus status, std::string html) {
  HttpResponse response = baseReply(request, status, "text/html; charset=utf-8");
  // The pages need nothing from elsewhere and run no script; no other site may frame them.
  response.set("Content-Security-Policy",
               "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
               "frame-ancestors 'none'; base-uri 'none'");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "same-origin");
  response.body() = std::move(html);
  response.prepare_payload();
  return response;
}

// Answers the first pair whose name matches exactly. Asking for "b" in "?a=1&b" gives an empty
// value, and no "?" or no such name gives none. Names are compared undecoded, so "device%49d" does
// not match "deviceId".
std::optional<std::string_view> rawQueryValue(std::string_view target, std::string_view name) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
  const auto raw = rawQueryValue(target, name);
  if (!raw) return std::nullopt;
  return formDecode(*raw);
}

// Empty pairs, as in "a=1&&b=2", are skipped and do not count toward maxFields. With the default
// limit, a 17th non-empty pair rejects the whole body. emplace keeps the first value of a repeated
// name.
std::optional<std::map<std::string, std::string>> parseForm(std::string_view body,
                                                            std::size_t maxFields) {
  std::map<std::string, std::string> fields;
  std::size_t count = 0;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    if (!pair.empty()) {
      if (++count > maxFields) return std::nullopt;
      const auto eq = pair.find('=');
      auto name = formDecode(pair.substr(0, eq));
      auto value = formDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      fields.emplace(std::move(*name), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fields;
}

std::string headerValue(const HttpRequest& request, std::string_view name) {
  const auto it = request.find(name);
  return it == request.end() ? std::string() : std::string(it->value());
}

// The end check rejects trailing text and the sign check rejects negatives. So "12" gives 12,
// while "12a", "-3", " 1" and "" give none, as does a value that overflows int64.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// Searches every Cookie header and answers the first matching pair. Leading spaces after ";" are
// dropped, the value is returned undecoded, and pairs without "=" are skipped.
std::optional<std::string> cookieValue(const HttpRequest& request, std::string_view name) {
  for (const auto& header : request) {
    if (header.name() != http::field::cookie) continue;
    std::string_view cookies = header.value();
    while (!cookies.empty()) {
      const auto semicolon = cookies.find(';');
      std::string_view pair = cookies.substr(0, semicolon);
      while (pair.starts_with(' ')) pair.remove_prefix(1);
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        return std::string(pair.substr(eq + 1));
      }
      if (semicolon == std::string_view::npos) break;
      cookies.remove_prefix(semicolon + 1);
    }
  }
  return std::nullopt;
}

bool wantsHtml(const HttpRequest& request) {
  // This is a substring test, so any Accept value naming text/html counts. A missing header gives
  // an empty string and therefore JSON.
  return headerValue(request, "Accept").find("text/html") != std::string::npos;
}

}  // namespace qbm::service
