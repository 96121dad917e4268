#include <gtest/gtest.h>

#include "net/Proxy.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"

namespace qbm::net {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;

TEST(ParseProxyString, AcceptedForms) {
  struct Case {
    const char* text;
    ProxyConfig expected;
  };
  const Case cases[] = {
      {"127.0.0.1:9050",
       {"socks5", "socks5h://127.0.0.1:9050", "127.0.0.1", 9050, "socks5h", "", ""}},
      {"SOCKS5://alice:s3cret@proxy.example:1080",
       {"socks5", "socks5h://alice:s3cret@proxy.example:1080", "proxy.example", 1080, "socks5",
        "alice", "s3cret"}},
      {"https://h:8080", {"http", "https://h:8080", "h", 8080, "https", "", ""}},
      {"  http://u:p@h:3128  ", {"http", "http://u:p@h:3128", "h", 3128, "http", "u", "p"}},
      // The user name ends at the first ":"; the password keeps the rest.
      {"socks5h://bob:pa:ss:word@h:1",
       {"socks5", "socks5h://bob:pa:ss:word@h:1", "h", 1, "socks5h", "bob", "pa:ss:word"}},
      // An empty password leaves the credentials out of the url.
      {"http://user:@h:80", {"http", "http://h:80", "h", 80, "http", "user", ""}},
      // The host may be empty.
      {":9050", {"socks5", "socks5h://:9050", "", 9050, "socks5h", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseProxyString(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(ParseProxyString, RejectedFormsLogTheReasonWithoutCredentials) {
  struct Case {
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {"", nullptr},
      {"   ", nullptr},
      {"ftp://h:21", "Invalid proxy protocol: ftp. Supported: socks5, socks5h, http, https"},
      {"http://useronly@h:80",
       "Invalid credentials format (expected user:pass@host:port): http://***@h:80"},
      {"h", "Invalid proxy format (expected host:port): h"},
      {"user:secretpw@host", "Invalid proxy format (expected host:port): ***@host"},
      {"h:x", "Invalid proxy port: x"},
      {"h:", "Invalid proxy port: "},
      {"h:70000", "Invalid proxy port: 70000"},  // would not fit a port number
      // The split is at the last "@": these credentials contain no ":".
      {"socks5://a@b@h:1",
       "Invalid credentials format (expected user:pass@host:port): "
       "socks5://***@h:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log("Utils");
    EXPECT_FALSE(parseProxyString(c.text).has_value());
    if (c.logged) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
    EXPECT_EQ(log.text().find("secretpw"), std::string::npos);
  }
}

TEST(SetupProxyEnvironment, SetsBothVariablesAndMasksThePassword) {
  ScopedEnv http("HTTP_PROXY", nullptr);
  ScopedEnv https("HTTPS_PROXY", nullptr);
  setupProxyEnvironment(std::nullopt);
  EXPECT_EQ(std::getenv("HTTP_PROXY"), nullptr);

  LogCapture log("Utils");
  setupProxyEnvironment(parseProxyString("socks5://alice:topsecret@127.0.0.1:1080"));
  ASSERT_NE(std::getenv("HTTP_PROXY"), nullptr);
  EXPECT_STREQ(std::getenv("HTTP_PROXY"), "socks5h://alice:topsecret@127.0.0.1:1080");
  EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "socks5h://alice:topsecret@127.0.0.1:1080");
  EXPECT_NE(
      log.text().find("Proxy configured for HTTP requests: socks5h://alice:***@127.0.0.1:1080"),
      std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("topsecret"), std::string::npos);
}

TEST(MaskProxyUrl, OnlyThePasswordIsHidden) {
  EXPECT_EQ(maskProxyUrl("http://u:p@h:1"), "http://u:***@h:1");
  EXPECT_EQ(maskProxyUrl("http://h:1"), "http://h:1");
  EXPECT_EQ(maskProxyUrl("socks5h://u:p@ss@h:1"), "socks5h://u:***@h:1");
}

}  // namespace
}  // namespace qbm::net
