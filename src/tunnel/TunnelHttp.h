#pragma once
// The two plain HTTP requests of the tunnel runner (reachability check, token), made through the
// program's HTTP client. Thread-safety: each call uses its own client; callable from any thread.

#include <chrono>
#include <string>

namespace qbm::tunnel {

struct TunnelHttpResponse {
  long status = 0;
  std::string body;
};

// GET `url` within `timeout` (connect and whole request). Throws on transport failures; any
// HTTP status is an answer.
TunnelHttpResponse tunnelHttpGet(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace qbm::tunnel
