/*
 * Tests the helpers that turn a share link into request addresses and a saved file name. splitLink
 * separates the base address, share identifier, host and fragment, and buildURL joins a base with
 * a path and query. parseFileInfo and plainFileName pick a name that stays inside the target
 * directory, and withThousandsSeparators formats counts.
 */
#include "download/LinkParsing.h"

#include <gtest/gtest.h>

namespace qbm::download {
namespace {

TEST(SplitLink, BaseIdentifierAndFragment) {
  struct Case {
    const char* link;
    const char* base;
    const char* uid;
    const char* fragment;
  };
  // The query is dropped from the base, and the fragment is everything after '#', even when it
  // holds '?'. The identifier is the last path segment, and text without a scheme yields no
  // identifier.
  const Case cases[] = {
      {"https://1234.tunnel.localhost:8443/abc/", "https://1234.tunnel.localhost:8443/abc/", "abc",
       ""},
      {"https://host.example/", "https://host.example/", "", ""},
      {"https://host.example", "https://host.example", "", ""},
      {"http://host.example/a/b?x=1#K", "http://host.example/a/b", "b", "K"},
      {"http://host.example/a/b#K?notquery", "http://host.example/a/b", "b", "K?notquery"},
      {"HTTPS://Host.Example/Uid", "HTTPS://Host.Example/Uid", "Uid", ""},
      {"host.example/abc", "host.example/abc", "", ""},
      // The item route a browser shows names the same share; a lone "download" is an identifier.
      {"https://host.example/abc/download", "https://host.example/abc", "abc", ""},
      {"https://host.example/abc/download/?x=1#K", "https://host.example/abc", "abc", "K"},
      {"https://host.example/download", "https://host.example/download", "download", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const SplitLink split = splitLink(c.link);
    EXPECT_EQ(split.baseURL, c.base);
    EXPECT_EQ(split.uid, c.uid);
    EXPECT_EQ(split.urlFragment, c.fragment);
  }
  // A link without a scheme has no host. With a scheme, user info and port are removed and the
  // host is lower-cased.
  EXPECT_EQ(splitLink("host.example/abc").host, "");
  EXPECT_EQ(splitLink("https://user:pw@Host.Example:8443/abc").host, "host.example");
}

TEST(BuildURL, PathsQueriesAndExcludedIdentifier) {
  EXPECT_EQ(buildURL("https://h/uid/", "/offer"), "https://h/uid/offer");
  // Parameters keep their order, one with no value is left out, and values are form-encoded, with
  // a space as '+' and '&' as %26.
  EXPECT_EQ(buildURL("https://h/uid", "candidate", false,
                     {{"peer", "a b&c"}, {"skip", std::nullopt}, {"n", "1"}}),
            "https://h/uid/candidate?peer=a+b%26c&n=1");
  // With the third argument true the identifier segment is dropped.
  EXPECT_EQ(buildURL("https://h/uid/", "api", true), "https://h/api");
  // Only https with exactly one segment loses it.
  EXPECT_EQ(buildURL("http://h/uid", "api", true), "http://h/uid/api");
  EXPECT_EQ(buildURL("https://h/a/b", "api", true), "https://h/a/b/api");
}

TEST(ParseFileInfo, ContentDispositionForms) {
  struct Case {
    const char* header;
    const char* name;
  };
  // The extended filename* form is percent-decoded as UTF-8 and preferred over a plain filename. A
  // header without any filename gives download.bin.
  const Case cases[] = {
      {"attachment; filename*=UTF-8''caf%C3%A9%20cr%C3%A8me.txt", "café crème.txt"},
      {"attachment; filename=\"my report.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf",
       "résumé.pdf"},
      {"attachment; filename=\"my report.pdf\"", "my report.pdf"},
      {"attachment; filename=plain.bin; size=3", "plain.bin"},
      {"attachment", "download.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parseFileInfo(c.header), c.name);
  }
}

TEST(PlainFileName, NamesThatClimbOrVanishAreReduced) {
  struct Case {
    std::string name;
    const char* plain;
  };
  // Only the part after the last '/' or '\' is kept. Empty results, '.', '..' and names holding a
  // NUL byte become download.bin.
  const Case cases[] = {
      {"../../x.txt", "x.txt"},   {"..\\..\\x.txt", "x.txt"}, {"/etc/passwd", "passwd"},
      {"dir/", "download.bin"},   {"..", "download.bin"},     {".", "download.bin"},
      {"", "download.bin"},       {"ok.txt", "ok.txt"},       {std::string("a\0b", 3), "download.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plainFileName(c.name), c.plain);
  }
}

TEST(Formatting, ThousandsSeparators) {
  EXPECT_EQ(withThousandsSeparators(0), "0");
  EXPECT_EQ(withThousandsSeparators(999), "999");
  // Commas separate groups of three digits counted from the right.
  EXPECT_EQ(withThousandsSeparators(1000), "1,000");
  EXPECT_EQ(withThousandsSeparators(1234567890), "1,234,567,890");
}

}  // namespace
}  // namespace qbm::download
