// Reading what a browser or program sends: form bodies, query values and cookies.
#include <gtest/gtest.h>

#include "tools/service/HttpMessages.h"

namespace qbm::service {
namespace {

namespace http = boost::beast::http;

// A plus sign decodes to a space, an empty value is kept, and a repeated name keeps its first
// value.
TEST(HttpMessages, FormBodiesAreDecodedOrRefused) {
  const auto form = parseForm("email=a%40b.test&otp=+12+&empty=&email=second");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->at("email"), "a@b.test");  // the first of repeated names
  EXPECT_EQ(form->at("otp"), " 12 ");
  EXPECT_EQ(form->at("empty"), "");
  EXPECT_FALSE(parseForm("a=%zz"));
  // The second argument caps the number of fields, so three fields against a limit of 2 are
  // refused.
  EXPECT_FALSE(parseForm("a=1&b=2&c=3", 2));
}

TEST(HttpMessages, QueryValuesAreDecoded) {
  EXPECT_EQ(queryValue("/p?email=a%40b.test&x=1", "email"), "a@b.test");
  EXPECT_EQ(queryValue("/p?x=1", "email"), std::nullopt);
  // A truncated escape gives nullopt rather than a partly decoded value.
  EXPECT_EQ(queryValue("/p?email=%4", "email"), std::nullopt);
}

TEST(HttpMessages, CookiesAreFoundInEveryCookieHeader) {
  // Two separate Cookie headers with another header between them; lookups search both, and names
  // must match whole, so "c" does not find "__Host-c".
  HttpRequest request(http::verb::get, "/", 11);
  request.insert(http::field::cookie, "a=1; b=2");
  request.insert(http::field::user_agent, "x");
  request.insert(http::field::cookie, "__Host-c=3");
  EXPECT_EQ(cookieValue(request, "b"), "2");
  EXPECT_EQ(cookieValue(request, "__Host-c"), "3");
  EXPECT_EQ(cookieValue(request, "c"), std::nullopt);
}

TEST(HttpMessages, HtmlIsEscaped) {
  EXPECT_EQ(escapeHtml(R"(<a href="x">'&)"), "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;");
}

}  // namespace
}  // namespace qbm::service
