/*
 * Reaches a destination through a SOCKS5 proxy: chooseSocks5Proxy picks the endpoint from the
 * proxy settings or from an environment value in host:port form, and socks5Handshake, run on an
 * already connected TCP socket, offers the no-authentication method, sends a CONNECT request by
 * host name and reads the proxy's reply to its end. Afterwards the socket carries bytes straight
 * to the destination; a refusal or malformed reply throws Socks5Error.
 */
#include "tunnel/Socks5.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kernel/Integer.h"
#include "kernel/Logging.h"

namespace qbm::tunnel {

namespace asio = boost::asio;

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads exactly `out.size()` bytes; an early end is the proxy closing on us.
asio::awaitable<void> readExactly(asio::ip::tcp::socket& socket, std::span<std::uint8_t> out) {
  boost::system::error_code ec;
  const std::size_t n = co_await asio::async_read(socket, asio::buffer(out.data(), out.size()),
                                                  asio::redirect_error(asio::use_awaitable, ec));
  // async_read completes only when the buffer is full or on error, so end of stream here means the
  // proxy hung up mid-reply; it and any short count become Socks5Error, other errors a
  // system_error.
  if (ec == asio::error::eof || (!ec && n < out.size())) {
    throw Socks5Error("SOCKS5 proxy closed connection unexpectedly");
  }
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace

std::optional<Socks5Endpoint> parseSocks5EnvValue(std::string_view value) {
  const auto logger = kernel::getLogger("Bore");
  const std::string_view trimmed = trim(value);
  if (trimmed.empty()) return std::nullopt;
  // The last colon splits host from port, so " proxy.lan:1080 " gives host "proxy.lan" and port
  // 1080, and a host holding colons keeps them.
  const auto colon = trimmed.rfind(':');
  if (colon == std::string_view::npos) {
    logger->warn("Invalid QBM_TUNNEL_SOCKS5 value (expected host:port): {}", trimmed);
    return std::nullopt;
  }
  const std::string_view host = trim(trimmed.substr(0, colon));
  const std::string_view portText = trim(trimmed.substr(colon + 1));
  const auto port = kernel::parseInteger<unsigned>(portText);
  if (!port || *port > 65535) {
    logger->warn("Invalid QBM_TUNNEL_SOCKS5 port in {}", trimmed);
    return std::nullopt;
  }
  // An empty host such as ":1080" is rejected without a warning, after the port was found valid.
  if (host.empty()) return std::nullopt;
  return Socks5Endpoint{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::optional<Socks5Endpoint> chooseSocks5Proxy(const std::optional<net::ProxyConfig>& proxyConfig,
                                                const std::optional<std::string>& envValue) {
  // Proxy settings win only when their type is socks5 and they name a host; any other settings
  // fall through to the environment value.
  if (proxyConfig && proxyConfig->type == "socks5" && !proxyConfig->host.empty()) {
    return Socks5Endpoint{proxyConfig->host, proxyConfig->port};
  }
  if (envValue) return parseSocks5EnvValue(*envValue);
  return std::nullopt;
}

std::vector<std::uint8_t> buildSocks5ConnectRequest(std::string_view host, std::uint16_t port) {
  // Host names reach us already in ASCII (IDNA A-labels); anything else cannot be sent as is.
  if (std::any_of(host.begin(), host.end(), [](char c) { return (c & 0x80) != 0; })) {
    throw Socks5Error(fmt::format("Destination hostname is not ASCII: {}", host));
  }
  if (host.size() > 255) throw Socks5Error("Destination hostname too long for SOCKS5");
  // Sized once and filled in place (GCC 12's -Warray-bounds misfires on an insert after an
  // initializer list).
  std::vector<std::uint8_t> request(5 + host.size() + 2);
  // Version 5, command 1 (CONNECT), a reserved zero, address type 3 (domain name), then the name's
  // length byte; "a.b" with port 443 gives 10 bytes ending 0x01 0xBB, the port in network byte
  // order.
  request[0] = 0x05;
  request[1] = 0x01;
  request[2] = 0x00;
  request[3] = 0x03;
  request[4] = static_cast<std::uint8_t>(host.size());
  std::copy(host.begin(), host.end(), request.begin() + 5);
  request[5 + host.size()] = static_cast<std::uint8_t>(port >> 8);
  request[6 + host.size()] = static_cast<std::uint8_t>(port & 0xFF);
  return request;
}

asio::awaitable<void> socks5Handshake(asio::ip::tcp::socket& socket, std::string host,
                                      std::uint16_t port) {
  // Version 5, one method offered, method 0 (no authentication).
  static constexpr std::array<std::uint8_t, 3> kGreeting{0x05, 0x01, 0x00};
  const std::vector<std::uint8_t> request = buildSocks5ConnectRequest(host, port);
  co_await asio::async_write(socket, asio::buffer(kGreeting), asio::use_awaitable);

  std::array<std::uint8_t, 2> method{};
  co_await readExactly(socket, method);
  // The proxy answers with its version and the chosen method; 0xFF means it accepted none of those
  // offered.
  if (method[0] != 0x05 || method[1] == 0xFF) {
    throw Socks5Error(fmt::format("SOCKS5 proxy does not accept no-auth method, resp={}",
                                  fmt::format("b'\\x{:02x}\\x{:02x}'", method[0], method[1])));
  }

  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::array<std::uint8_t, 4> reply{};
  co_await readExactly(socket, reply);
  if (reply[0] != 0x05) {
    throw Socks5Error(fmt::format("Invalid SOCKS5 version in response: {}", reply[0]));
  }
  if (reply[1] != 0x00) {
    throw Socks5Error(fmt::format("SOCKS5 CONNECT failed with reply code: {}", reply[1]));
  }
  // The bound address follows: type 1 is IPv4 (4 bytes), 4 is IPv6 (16), 3 a name preceded by its
  // length byte.
  std::size_t addressLength = 0;
  switch (reply[3]) {
    case 0x01:
      addressLength = 4;
      break;
    case 0x04:
      addressLength = 16;
      break;
    case 0x03: {
      std::array<std::uint8_t, 1> length{};
      co_await readExactly(socket, length);
      addressLength = length[0];
      break;
    }
    default:
      throw Socks5Error(fmt::format("Unknown SOCKS5 ATYP: {}", reply[3]));
  }
  // Read and discarded, so no reply byte is left for the code that uses the socket next.
  std::vector<std::uint8_t> bound(addressLength + 2);  // address, then the port
  co_await readExactly(socket, bound);
}

}  // namespace qbm::tunnel
