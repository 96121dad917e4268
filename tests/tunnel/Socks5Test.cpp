/*
 * Tests the SOCKS5 helpers: reading a proxy endpoint from an environment value, choosing between
 * that and the command-line proxy, and building the CONNECT request, along with the tunnel's
 * host-name helpers.
 */
#include <gtest/gtest.h>

#include "tunnel/Socks5.h"
#include "tunnel/TunnelConnection.h"

namespace qbm::tunnel {
namespace {

TEST(Socks5Test, EnvironmentValueParsing) {
  struct Case {
    const char* value;
    std::optional<Socks5Endpoint> expected;
  };
  const Case cases[] = {
      {"127.0.0.1:9050", Socks5Endpoint{"127.0.0.1", 9050}},
      {"  proxy.example:1080 \n", Socks5Endpoint{"proxy.example", 1080}},
      {"[::1]:1080", Socks5Endpoint{"[::1]", 1080}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"127.0.0.1", std::nullopt},    // no port
      {"127.0.0.1:x", std::nullopt},  // port not a number
      {"127.0.0.1:99999", std::nullopt},
      {":1080", std::nullopt},  // empty host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Surrounding whitespace is trimmed and a bracketed IPv6 host keeps its brackets; a value
    // without a host, without a port, with a port that is not a number or with one too large for
    // 16 bits gives nothing.
    EXPECT_EQ(parseSocks5EnvValue(c.value), c.expected);
  }
}

TEST(Socks5Test, CommandLineSocksProxyWinsOverTheEnvironment) {
  net::ProxyConfig socks;
  socks.type = "socks5";
  socks.host = "10.0.0.1";
  socks.port = 1080;
  net::ProxyConfig httpProxy = socks;
  httpProxy.type = "http";
  const std::optional<std::string> env = "127.0.0.1:9050";
  // The command-line proxy wins only when its type is socks5; otherwise the environment value
  // applies, and with neither there is no proxy.
  EXPECT_EQ(chooseSocks5Proxy(socks, env), (Socks5Endpoint{"10.0.0.1", 1080}));
  EXPECT_EQ(chooseSocks5Proxy(httpProxy, env), (Socks5Endpoint{"127.0.0.1", 9050}));
  EXPECT_EQ(chooseSocks5Proxy(httpProxy, std::nullopt), std::nullopt);
  EXPECT_EQ(chooseSocks5Proxy(std::nullopt, std::nullopt), std::nullopt);
}

TEST(Socks5Test, ConnectRequestCarriesTheNameForTheProxyToResolve) {
  const auto request = buildSocks5ConnectRequest("0.t.localhost", 443);
  const std::vector<std::uint8_t> expected{5,   1,   0,   3,   13,  '0', '.', 't', '.',  'l',
                                           'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x01, 0xBB};
  EXPECT_EQ(request, expected);
  // The name's length is sent in a single byte, so 255 is the longest name accepted and 256
  // throws.
  EXPECT_NO_THROW(buildSocks5ConnectRequest(std::string(255, 'a'), 1));
  try {
    buildSocks5ConnectRequest(std::string(256, 'a'), 1);
    FAIL() << "an over-long name was accepted";
  } catch (const Socks5Error& e) {
    EXPECT_STREQ(e.what(), "Destination hostname too long for SOCKS5");
  }
}

TEST(TunnelConnectionTest, HostNamesAndPorts) {
  EXPECT_TRUE(isLocalhostName("localhost"));
  // Matching ignores case, allows a trailing dot, and needs localhost as a whole last label, so
  // notlocalhost and localhost.example fail.
  EXPECT_TRUE(isLocalhostName("0.Tunnel.LOCALHOST"));
  EXPECT_TRUE(isLocalhostName("a.localhost."));
  EXPECT_FALSE(isLocalhostName("localhost.example"));
  EXPECT_FALSE(isLocalhostName("notlocalhost"));
  const auto withPort = splitHostPort("tunnel.localhost:8443");
  EXPECT_EQ(withPort.host, "tunnel.localhost");
  EXPECT_EQ(withPort.port, std::optional<std::uint16_t>(8443));
  const auto withoutPort = splitHostPort("tunnel.example");
  EXPECT_EQ(withoutPort.host, "tunnel.example");
  EXPECT_EQ(withoutPort.port, std::nullopt);
}

}  // namespace
}  // namespace qbm::tunnel
