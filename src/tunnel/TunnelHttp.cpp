/*
 * Makes the tunnel runner's GETs with the program's HTTP client, using one timeout for connecting,
 * reading and the whole request.
 */
#include "tunnel/TunnelHttp.h"

#include "net/HttpClient.h"

namespace qbm::tunnel {

TunnelHttpResponse tunnelHttpGet(const std::string& url, std::chrono::milliseconds timeout) {
  net::ClientOptions options;
  options.connectTimeout = timeout;
  options.readTimeout = timeout;
  options.totalTimeout = timeout;
  net::HttpClient client(options);
  net::HttpResponse response = client.get(url);
  return {response.status, std::move(response.body)};
}

}  // namespace qbm::tunnel
