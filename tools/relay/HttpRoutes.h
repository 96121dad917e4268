#pragma once
// The relay's own HTTP side (the bare domain): a table of (method, path) → handler, so further
// service endpoints are added by registering handlers.
//
// Handlers run on the relay's event loop and must not block. The table is filled before the
// relay starts and only read afterwards.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace qbm::relay {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpRoutes {
 public:
  void add(boost::beast::http::verb method, std::string path, HttpHandler handler);
  // The handler's answer; 404 for an unknown path, 405 for a known path with another method.
  HttpResponse dispatch(const HttpRequest& request) const;

 private:
  std::map<std::pair<std::string, boost::beast::http::verb>, HttpHandler> routes_;
};

// A JSON answer with the given status.
HttpResponse jsonResponse(const HttpRequest& request, boost::beast::http::status status,
                          std::string body);

}  // namespace qbm::relay
