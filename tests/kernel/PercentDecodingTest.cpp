/*
 * Runs each input through percentDecode under both policies. Refuse gives nullopt for any
 * malformed escape, while Keep copies malformed escapes through literally.
 */
#include "kernel/PercentDecoding.h"

#include <gtest/gtest.h>

namespace qbm::kernel {
namespace {

TEST(PercentDecoding, BothPoliciesTable) {
  struct Case {
    std::string text;
    std::optional<std::string> refused;  // under MalformedEscape::Refuse
    std::string kept;                    // under MalformedEscape::Keep
  } cases[] = {
      {"plain+text", "plain+text", "plain+text"},
      {"a%2Fb%2fc", "a/b/c", "a/b/c"},
      {"Gr%C3%BC%C3%9Fe", "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"a%2Fb%zz%4", std::nullopt, "a/b%zz%4"},
      {"%2", std::nullopt, "%2"},
      {"50%", std::nullopt, "50%"},
      {"%%41", std::nullopt, "%A"},
  };
  // '+' is not turned into a space, hex digits may be either case, and %00 yields a NUL byte. In
  // '%%41' the first '%' is kept and '%41' decodes to 'A'.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percentDecode(c.text, MalformedEscape::Refuse), c.refused);
    EXPECT_EQ(percentDecode(c.text, MalformedEscape::Keep), c.kept);
  }
}

}  // namespace
}  // namespace qbm::kernel
