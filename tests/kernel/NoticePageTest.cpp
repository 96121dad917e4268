/*
 * Checks the notice page builder. Every text argument must be HTML-escaped, and the page must
 * carry a mobile viewport. It must have no scripts or outside references. The detail paragraph
 * appears only when a detail is given.
 */
#include <gtest/gtest.h>

#include "kernel/NoticePage.h"

namespace qbm::kernel {
namespace {

TEST(NoticePage, EscapesEveryTextAndFitsPhones) {
  const std::string page = noticePage("<b>Ended</b>", "a & b \"c\"", "No tunnel on port 7.");
  EXPECT_NE(page.find("&lt;b&gt;Ended&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>Ended"), std::string::npos);
  EXPECT_NE(page.find("a &amp; b &quot;c&quot;"), std::string::npos);
  // The detail text needs no escaping here, so it appears verbatim in its paragraph.
  EXPECT_NE(page.find("<p class=\"detail\">No tunnel on port 7.</p>"), std::string::npos);
  EXPECT_NE(page.find("name=\"viewport\" content=\"width=device-width, initial-scale=1\""),
            std::string::npos);
  // Shown where nothing else of the product is reachable: no script, nothing fetched.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("href="), std::string::npos);
}

TEST(NoticePage, LeavesOutAnEmptyDetail) {
  // With only a title and a message, no detail paragraph is written.
  EXPECT_EQ(noticePage("Title", "Message").find("class=\"detail\""), std::string::npos);
}

}  // namespace
}  // namespace qbm::kernel
