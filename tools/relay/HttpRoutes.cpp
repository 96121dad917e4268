/*
 * Routes HTTP requests to handlers kept in a map keyed by path and method. `dispatch` strips the
 * query string and looks for an exact match. A HEAD request falls back to the GET handler.
 * Otherwise the answer is 405 if any method is registered for the path, or 404. `jsonResponse`
 * gives every answer, including these errors, the same headers.
 */
#include "tools/relay/HttpRoutes.h"

#include <boost/beast/http/field.hpp>

namespace qbm::relay {

namespace http = boost::beast::http;

void HttpRoutes::add(http::verb method, std::string path, HttpHandler handler) {
  // Registering the same method and path again replaces the earlier handler; paths are matched
  // exactly, with no trailing-slash handling.
  routes_[{std::move(path), method}] = std::move(handler);
}

HttpResponse HttpRoutes::dispatch(const HttpRequest& request) const {
  std::string path(request.target());
  // "/status?x=1" becomes "/status"; with no '?', `find` returns npos and the whole target is
  // kept.
  path = path.substr(0, path.find('?'));
  const auto it = routes_.find({path, request.method()});
  if (it != routes_.end()) return it->second(request);
  // HEAD is answered like GET, without the body (Beast leaves it out when serialising).
  if (request.method() == http::verb::head) {
    const auto get = routes_.find({path, http::verb::get});
    if (get != routes_.end()) return get->second(request);
  }
  // A linear scan over every route, reached only when the path has no handler for this method.
  for (const auto& [key, handler] : routes_) {
    if (key.first == path) {
      return jsonResponse(request, http::status::method_not_allowed,
                          R"({"error": "method not allowed"})");
    }
  }
  return jsonResponse(request, http::status::not_found, R"({"error": "not found"})");
}

HttpResponse jsonResponse(const HttpRequest& request, http::status status, std::string body) {
  HttpResponse response(status, request.version());
  response.set(http::field::server, "qbm-relay");
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // `prepare_payload` sets Content-Length from the body; the HTTP version and keep-alive are
  // copied from the request.
  response.prepare_payload();
  return response;
}

}  // namespace qbm::relay
