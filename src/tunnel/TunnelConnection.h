#pragma once
// Opening one TLS connection to the tunnel server: name resolution (names under ".localhost"
// are loopback, RFC 6761), a direct TCP connect or a SOCKS5 route, and a TLS handshake that
// verifies the certificate chain against the trusted CAs (SSL_CERT_FILE or the system store)
// and the certificate's host name.
//
// Free functions running on the caller's event loop; the TLS context is borrowed and must
// outlive every stream made from it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tunnel/Socks5.h"

namespace qbm::tunnel {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A TLS client context that verifies peers against SSL_CERT_FILE / SSL_CERT_DIR or the system
// store, TLS 1.2 at least.
boost::asio::ssl::context makeClientTlsContext();

// True for "localhost" and every name under ".localhost" (case-insensitive).
bool isLocalhostName(std::string_view host);

// The addresses of `host`: loopback for localhost names without asking DNS.
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> resolveHost(std::string host,
                                                                                std::uint16_t port);

// Connects the fresh `stream` to `host`:`port` (through `proxy` when given) and completes the
// TLS handshake with `host` as the server name, all within `timeout` (throws TimeoutError on
// expiry). The caller owns the stream, so it can close it to abort the attempt.
boost::asio::awaitable<void> openTlsConnection(TlsStream& stream, std::string host,
                                               std::uint16_t port,
                                               std::optional<Socks5Endpoint> proxy,
                                               std::chrono::steady_clock::duration timeout);

// An exception as (kind, text) for log lines such as "{kind}: {error}".
std::pair<std::string, std::string> describeException(const std::exception_ptr& error);

// "60" for whole seconds, "0.25" otherwise.
std::string formatSeconds(std::chrono::steady_clock::duration duration);

// A host with an optional ":port" suffix, as in "tunnel.localhost:8443".
struct HostAndPort {
  std::string host;
  std::optional<std::uint16_t> port;
};
HostAndPort splitHostPort(std::string_view text);

}  // namespace qbm::tunnel
