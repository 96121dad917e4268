#pragma once
// The --proxy option: parsing and applying it to the process environment.
//
// Thread-safety: parseProxyString is pure; setupProxyEnvironment changes the process
// environment and belongs to the main thread during start-up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qbm::net {

// A parsed proxy. `url` always asks a SOCKS5 proxy to resolve names ("socks5h://").
struct ProxyConfig {
  std::string type;  // "socks5" or "http"
  std::string url;   // normalised address, credentials included when both are set
  std::string host;  // may be empty
  std::uint16_t port = 0;
  std::string protocol;  // as written, lower-cased: socks5, socks5h, http or https
  std::string username;  // may be empty
  std::string password;  // may be empty

  bool operator==(const ProxyConfig&) const = default;
};

// Nothing when the text is empty, blank or invalid (the reason is logged, credentials masked).
// Without a scheme the proxy is SOCKS5 with remote name resolution.
std::optional<ProxyConfig> parseProxyString(std::string_view proxyString);

// Sets HTTP_PROXY and HTTPS_PROXY to the proxy's url (SOCKS5 too) and logs the url with its
// password masked. Nothing for an empty configuration.
void setupProxyEnvironment(const std::optional<ProxyConfig>& proxyConfig);

// "scheme://user:***@host:port" for a url carrying a password; other urls unchanged.
std::string maskProxyUrl(std::string_view url);

}  // namespace qbm::net
