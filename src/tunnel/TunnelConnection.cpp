/*
 * Opens TLS connections to the tunnel server and turns their failures into short log text.
 * openTlsConnection resolves through resolveHost, which answers localhost names itself and asks
 * the system resolver otherwise. It then connects to either the target or the SOCKS5 proxy, and
 * through a proxy runs the CONNECT handshake. Last, it sets the server name and host check and
 * performs the TLS handshake, all under one Deadline on the TCP socket. describeException and
 * formatSeconds shape the errors this raises, and splitHostPort parses "host[:port]" text.
 */
#include "tunnel/TunnelConnection.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "kernel/Integer.h"
#include "tunnel/Deadline.h"
#include "tunnel/DelimitedStream.h"
#include "tunnel/FrameBuffer.h"

namespace qbm::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;

// Rejects SSLv2, SSLv3, TLS 1.0 and TLS 1.1, so TLS 1.2 is the floor; verify_peer makes the
// handshake fail on a chain that does not lead to a trusted CA.
asio::ssl::context makeClientTlsContext() {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  // OpenSSL's default paths honour SSL_CERT_FILE and SSL_CERT_DIR from the environment.
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

// Lowercases a copy and drops a single trailing dot, so "LocalHost." and "a.localhost" match while
// "localhost.." and "notlocalhost" do not.
bool isLocalhostName(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "localhost" || lower.ends_with(".localhost");
}

asio::awaitable<std::vector<tcp::endpoint>> resolveHost(std::string host, std::uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  // IPv4 before IPv6; async_connect tries endpoints in order, so a service bound to only one
  // loopback family is still reached.
  if (isLocalhostName(host)) {
    endpoints.emplace_back(asio::ip::address_v4::loopback(), port);
    endpoints.emplace_back(asio::ip::address_v6::loopback(), port);
    co_return endpoints;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // Throws system_error on failure; host_not_found comes out of describeException as "gaierror".
  const auto results =
      co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

asio::awaitable<void> openTlsConnection(TlsStream& stream, std::string host, std::uint16_t port,
                                        std::optional<Socks5Endpoint> proxy,
                                        std::chrono::steady_clock::duration timeout) {
  {
    // One deadline spans resolving, connecting, the SOCKS5 exchange and the TLS handshake; the
    // inner braces end its lifetime before the coroutine returns.
    Deadline deadline(stream.next_layer(), timeout);
    try {
      if (proxy) {
        const auto proxyEndpoints = co_await resolveHost(proxy->host, proxy->port);
        co_await asio::async_connect(stream.next_layer(), proxyEndpoints, asio::use_awaitable);
        // The proxy gets the name, not an address, so only the proxy's own host goes through the
        // local resolver.
        co_await socks5Handshake(stream.next_layer(), host, port);
      } else {
        const auto endpoints = co_await resolveHost(host, port);
        co_await asio::async_connect(stream.next_layer(), endpoints, asio::use_awaitable);
      }
      // Disables Nagle's algorithm, so small writes are sent without waiting for more data.
      stream.next_layer().set_option(tcp::no_delay(true));
      SSL* ssl = stream.native_handle();
      // SNI picks the server's certificate; SSL_set1_host adds a check that the certificate names
      // `host`, on top of the chain check from verify_peer.
      if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
          SSL_set1_host(ssl, host.c_str()) != 1) {
        throw std::runtime_error("cannot set the TLS server name");
      }
      co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      // Any system error after the deadline expired is reported as TimeoutError, e.g. "Connect
      // timed-out after 10s"; other errors pass through unchanged, and the runtime_error above is
      // not caught here.
      if (!deadline.expired()) throw;
      throw TimeoutError(fmt::format("Connect timed-out after {}s", formatSeconds(timeout)));
    }
  }
}

// Rethrows to dispatch on the exception's type; the specific types are tried before the
// system_error and std::exception handlers.
std::pair<std::string, std::string> describeException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutError& e) {
    return {"TimeoutError", e.what()};
  } catch (const Socks5Error& e) {
    return {"ConnectionError", e.what()};
  } catch (const FrameTooLargeError& e) {
    return {"ValueError", e.what()};
  } catch (const nlohmann::json::exception& e) {
    return {"JSONDecodeError", e.what()};
  } catch (const boost::system::system_error& e) {
    const auto& ec = e.code();
    // OpenSSL errors and stream errors such as stream_truncated are both reported as SSLError.
    if (ec.category() == asio::error::get_ssl_category() ||
        ec.category() == asio::ssl::error::get_stream_category()) {
      return {"SSLError", ec.message()};
    }
    if (ec == asio::error::connection_refused) return {"ConnectionRefusedError", ec.message()};
    if (ec == asio::error::connection_reset) return {"ConnectionResetError", ec.message()};
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
      return {"gaierror", ec.message()};
    }
    return {"OSError", ec.message()};
  } catch (const std::exception& e) {
    return {"Error", e.what()};
  } catch (...) {
    return {"Error", "unknown error"};
  }
}

// Works in whole milliseconds: 60000 ms gives "60", 1500 ms gives "1.5", 250 ms gives "0.25";
// sub-millisecond parts are dropped.
std::string formatSeconds(std::chrono::steady_clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return fmt::format("{}", static_cast<double>(ms) / 1000.0);
}

// Splits at the last colon only when the text has no ']' and the suffix parses as a port:
// "tunnel.localhost:8443" gives port 8443, while "[::1]:443" comes back whole with no port.
HostAndPort splitHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos && text.find(']') == std::string_view::npos) {
    if (const auto port = kernel::parsePort(text.substr(colon + 1))) {
      return {std::string(text.substr(0, colon)), *port};
    }
  }
  return {std::string(text), std::nullopt};
}

}  // namespace qbm::tunnel
