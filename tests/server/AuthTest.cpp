#include <gtest/gtest.h>

#include "server/AuthMixin.h"

namespace qbm::server {
namespace {

using Kind = AuthDecision::Kind;

TEST(BasicAuth, DecisionTable) {
  const std::optional<std::string> user = "qbm";
  const std::optional<std::string> password = "pa:ss word";
  struct Case {
    const char* name;
    std::optional<std::string> header;
    Kind kind;
    std::string username;
  } cases[] = {
      // base64("qbm:pa:ss word")
      {"right", "Basic cWJtOnBhOnNzIHdvcmQ=", Kind::Allowed, "qbm"},
      {"no header", std::nullopt, Kind::NoHeader, ""},
      {"lower-case scheme", "basic cWJtOnBhOnNzIHdvcmQ=", Kind::NoHeader, ""},
      {"two spaces", "Basic  cWJtOnBhOnNzIHdvcmQ=", Kind::BadEncoding, ""},
      {"bearer", "Bearer abc", Kind::NoHeader, ""},
      {"not base64", "Basic !!!!", Kind::BadEncoding, ""},
      {"no colon", "Basic cWJt", Kind::BadEncoding, ""},  // "qbm"
      // base64("qbm:pa")
      {"wrong password", "Basic cWJtOnBh", Kind::WrongCredentials, "qbm"},
      // base64("eve:pa:ss word")
      {"wrong user", "Basic ZXZlOnBhOnNzIHdvcmQ=", Kind::WrongCredentials, "eve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthDecision d = checkBasicAuth(
        c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, user, password);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.username, c.username);
  }
}

TEST(BasicAuth, NoPasswordMeansNoAuthentication) {
  EXPECT_EQ(checkBasicAuth(std::nullopt, std::string("qbm"), std::nullopt).kind, Kind::Allowed);
  EXPECT_EQ(checkBasicAuth(std::nullopt, std::string("qbm"), std::string()).kind, Kind::Allowed);
}

}  // namespace
}  // namespace qbm::server
