#include "net/Proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "kernel/Integer.h"
#include "kernel/Logging.h"

namespace qbm::net {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The proxy text with the credentials in front of its last "@" replaced by asterisks, so a
// password never reaches the log.
std::string maskCredentials(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto scheme = text.find("://");
  const std::size_t credStart = (scheme != std::string_view::npos && scheme < at) ? scheme + 3 : 0;
  return fmt::format("{}***{}", text.substr(0, credStart), text.substr(at));
}

}  // namespace

std::string maskProxyUrl(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return fmt::format("{}:***{}", url.substr(0, colon), url.substr(at));
}

std::optional<ProxyConfig> parseProxyString(std::string_view proxyString) {
  const auto log = kernel::getLogger("Utils");
  const std::string_view text = trim(proxyString);
  if (text.empty()) return std::nullopt;

  std::string protocol = "socks5h";
  std::string_view address = text;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    protocol = lower(text.substr(0, sep));
    address = text.substr(sep + 3);
  }
  if (protocol != "socks5" && protocol != "socks5h" && protocol != "http" && protocol != "https") {
    log->error("Invalid proxy protocol: {}. Supported: socks5, socks5h, http, https", protocol);
    return std::nullopt;
  }

  ProxyConfig config;
  config.protocol = protocol;
  std::string_view hostPort = address;
  if (const auto at = address.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = address.substr(0, at);
    hostPort = address.substr(at + 1);
    const auto colon = credentials.find(':');
    if (colon == std::string_view::npos) {
      log->error("Invalid credentials format (expected user:pass@host:port): {}",
                 maskCredentials(text));
      return std::nullopt;
    }
    config.username = std::string(credentials.substr(0, colon));
    config.password = std::string(credentials.substr(colon + 1));
  }

  const auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) {
    log->error("Invalid proxy format (expected host:port): {}", maskCredentials(text));
    return std::nullopt;
  }
  config.host = std::string(hostPort.substr(0, colon));
  const std::string_view portText = hostPort.substr(colon + 1);
  const auto port = kernel::parseInteger<unsigned long>(portText);
  if (!port || *port > 65535) {
    log->error("Invalid proxy port: {}", portText);
    return std::nullopt;
  }
  config.port = static_cast<std::uint16_t>(*port);

  const bool socks = protocol == "socks5" || protocol == "socks5h";
  config.type = socks ? "socks5" : "http";
  const std::string scheme = socks ? "socks5h" : protocol;
  if (!config.username.empty() && !config.password.empty()) {
    config.url = fmt::format("{}://{}:{}@{}:{}", scheme, config.username, config.password,
                             config.host, config.port);
  } else {
    config.url = fmt::format("{}://{}:{}", scheme, config.host, config.port);
  }
  return config;
}

void setupProxyEnvironment(const std::optional<ProxyConfig>& proxyConfig) {
  if (!proxyConfig || proxyConfig->url.empty()) return;
  ::setenv("HTTP_PROXY", proxyConfig->url.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxyConfig->url.c_str(), 1);
  kernel::getLogger("Utils")->info("Proxy configured for HTTP requests: {}",
                                   maskProxyUrl(proxyConfig->url));
}

}  // namespace qbm::net
