/*
 * Table tests for the server's text helpers. They cover percent encoding with a decode round trip,
 * Range header parsing, query parsing, boolean URL parameters, browser detection from User-Agent
 * strings, the HTTP and local date formats, context-aware escaping of the file name in a page
 * template, header line-break stripping, and MIME types by extension.
 */
#include <gtest/gtest.h>

#include "kernel/PercentDecoding.h"
#include "server/HttpText.h"

namespace qbm::server {
namespace {

TEST(HttpText, PercentEncodeKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},         {"a b~_-.txt", "a%20b~_-.txt"},
      {"Grüße.zip", "Gr%C3%BC%C3%9Fe.zip"}, {"x\r\nSet-Cookie: a", "x%0D%0ASet-Cookie%3A%20a"},
      {"%/?#\"'", "%25%2F%3F%23%22%27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentEncode(c.in), c.out);
    // Decoding with malformed escapes refused must give back the input, so the encoding loses
    // nothing; multibyte characters such as ü are encoded one byte at a time.
    EXPECT_EQ(kernel::percentDecode(percentEncode(c.in), kernel::MalformedEscape::Refuse), c.in);
  }
}

// An empty or blank value means no range and is not malformed. Text before "bytes=" is tolerated,
// and the end is optional. Suffix ranges, reversed bounds, several ranges, trailing space, other
// units and numbers that overflow are all malformed.
TEST(HttpText, ByteRangeTable) {
  struct Case {
    std::string value;
    std::optional<ByteRange> range;
    bool malformed;
  } cases[] = {
      {"bytes=100-", ByteRange{100, std::nullopt}, false},
      {"bytes=0-0", ByteRange{0, 0}, false},
      {"bytes=0-9999", ByteRange{0, 9999}, false},
      {"junk bytes=5-7", ByteRange{5, 7}, false},
      {"", std::nullopt, false},
      {"   ", std::nullopt, false},
      {"bytes=-500", std::nullopt, true},
      {"bytes=5-3", std::nullopt, true},
      {"bytes=0-1,5-9", std::nullopt, true},
      {"bytes=1-2 ", std::nullopt, true},
      {"items=1-2", std::nullopt, true},
      {"bytes=99999999999999999999999-", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    RangeParse p = parseByteRange(c.value);
    EXPECT_EQ(p.range, c.range);
    EXPECT_EQ(p.malformed, c.malformed);
  }
}

TEST(HttpText, QueryDropsEmptyValuesAndKeepsOrder) {
  // "debug=" and the bare "flag" are dropped, repeated webrtc values keep their order, and both
  // %20 and + decode to a space.
  QueryArgs q = parseQuery("debug=&webrtc=0&webrtc=1&name=a%20b+c&flag");
  EXPECT_EQ(q.count("debug"), 0u);
  EXPECT_EQ(q.count("flag"), 0u);
  EXPECT_EQ(q["webrtc"], (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(firstArg(q, "name"), "a b c");
}

TEST(HttpText, BooleanParamAndBrowser) {
  // Absent and empty give false, the words match in any letter case, and an unrecognised word
  // gives nullopt so that callers can tell it apart.
  EXPECT_EQ(parseURLBooleanParam(std::nullopt), false);
  EXPECT_EQ(parseURLBooleanParam(""), false);
  for (const char* t : {"true", "1", "ON", "Yes"}) EXPECT_EQ(parseURLBooleanParam(t), true) << t;
  for (const char* f : {"false", "0", "Off", "NO"}) EXPECT_EQ(parseURLBooleanParam(f), false) << f;
  EXPECT_EQ(parseURLBooleanParam("maybe"), std::nullopt);

  EXPECT_EQ(detectBrowser("Mozilla/5.0 Firefox/120.0"), "firefox");
  // A User-Agent with both Edg/ and Chrome/ counts as chrome, while the Edge/ token gives edge.
  EXPECT_EQ(detectBrowser("Mozilla/5.0 Chrome/120 Safari/537 Edg/120"), "chrome");
  EXPECT_EQ(detectBrowser("Mozilla/5.0 Edge/18"), "edge");
  EXPECT_EQ(detectBrowser("Mozilla/5.0 Version/17 Safari/605"), "safari");
  EXPECT_EQ(detectBrowser("curl/8.0"), "unknown");
}

TEST(HttpText, DatesHaveTheirFixedShapes) {
  auto t = std::chrono::system_clock::from_time_t(1765799176);  // 2025-12-15 11:46:16 UTC
  EXPECT_EQ(httpDate(t), "Mon, 15 Dec 2025 11:46:16 GMT");
  std::string local = localTimeText(t);
  // The local text depends on the time zone, so only the length of 19 and the separator positions
  // 4, 10 and 13 are checked.
  ASSERT_EQ(local.size(), 19u);
  EXPECT_EQ(local[4], '-');
  EXPECT_EQ(local[10], ' ');
  EXPECT_EQ(local[13], ':');
}

TEST(HttpText, FileNameIsEscapedForItsContext) {
  std::string page =
      "<title>{{ fileName }}</title><a title=\"{{ fileName }}\">x</a>"
      "<script>const NAME = \"{{ fileName }}\";</script><p>{{ fileName }}</p>";
  fillFileName(page, "</script><img src=x onerror=\"alert('1')\">&\u2028");
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("</script><img"), std::string::npos);
  EXPECT_NE(page.find("<title>&lt;/script&gt;&lt;img src=x onerror=&quot;alert(&#x27;1&#x27;)"
                      "&quot;&gt;&amp;\u2028</title>"),
            std::string::npos);
  EXPECT_NE(page.find("const NAME = \"\\u003C/script\\u003E\\u003Cimg src=x "
                      "onerror=\\u0022alert(\\u00271\\u0027)\\u0022\\u003E\\u0026\\u2028\";"),
            std::string::npos);
  // Exactly one script block survives: the template's own.
  EXPECT_EQ(page.find("<script>"), page.rfind("<script>"));
}

TEST(HttpText, HeaderValuesLoseLineBreaks) {
  // CR and LF are removed, and everything else is kept as is.
  EXPECT_EQ(headerSafe("a\r\nX-Evil: 1"), "aX-Evil: 1");
  EXPECT_EQ(headerSafe("plain value"), "plain value");
}

TEST(HttpText, MimeTypes) {
  // Extensions match in any letter case, as the .SVG case shows, and a dot in a directory name is
  // not taken for an extension.
  EXPECT_EQ(mimeTypeFor("/static/index.html"), "text/html");
  EXPECT_EQ(mimeTypeFor("/static/js/E2EE.js"), "text/javascript");
  EXPECT_EQ(mimeTypeFor("/static/images/logo.SVG"), "image/svg+xml");
  EXPECT_EQ(mimeTypeFor("/a.b/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace qbm::server
