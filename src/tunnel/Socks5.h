#pragma once
// The SOCKS5 route of tunnel connections (RFC 1928, "no authentication" only): where the proxy
// is, and the CONNECT handshake by host name, so the proxy resolves the tunnel host.
//
// Free functions; the handshake runs on the caller's event loop and borrows the socket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/Proxy.h"

namespace qbm::tunnel {

struct Socks5Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Socks5Endpoint&) const = default;
};

// A SOCKS5 handshake failure; the text is the user-facing reason.
class Socks5Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The proxy for tunnel connections: the command-line proxy when it is of type socks5, else
// `envValue` (QBM_TUNNEL_SOCKS5 as "host:port"), else nothing. Invalid values are logged and
// mean a direct connection.
std::optional<Socks5Endpoint> chooseSocks5Proxy(const std::optional<net::ProxyConfig>& proxyConfig,
                                                const std::optional<std::string>& envValue);
std::optional<Socks5Endpoint> parseSocks5EnvValue(std::string_view value);

// The CONNECT request for `host`:`port` (address type 3, the name resolved by the proxy).
// Throws Socks5Error for names longer than 255 bytes or not plain ASCII.
std::vector<std::uint8_t> buildSocks5ConnectRequest(std::string_view host, std::uint16_t port);

// Greets the proxy on the connected `socket` and asks it to connect to `host`:`port`.
boost::asio::awaitable<void> socks5Handshake(boost::asio::ip::tcp::socket& socket, std::string host,
                                             std::uint16_t port);

}  // namespace qbm::tunnel
