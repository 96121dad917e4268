/*
 * Tests kernel::envOr, where the type of the default picks how the variable's text is parsed and
 * what is returned when parsing fails, and kernel::envText, which gives the raw text or nullopt
 * when the variable is unset. Each case sets the variable through ScopedEnv, so the earlier value
 * comes back at scope end.
 */
#include <gtest/gtest.h>

#include "kernel/Environment.h"
#include "support/ScopedEnv.h"

namespace qbm::util {
namespace {

using testing::ScopedEnv;
// The unusual name avoids touching any variable the program itself reads.
constexpr const char* kVar = "QBM_UTIL_TEST_VARIABLE";

TEST(GetEnv, BooleanIsTrueOnlyForExactTrue) {
  // Only the exact text "True" counts as true. Once the variable is set, the default no longer
  // matters: "" with default true still gives false.
  const std::pair<const char*, bool> cases[] = {{"True", true}, {"true", false}, {"1", false},
                                                {"yes", false}, {"TRUE", false}, {"", false}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    ScopedEnv env(kVar, text);
    EXPECT_EQ(kernel::envOr(kVar, false), expected);
    EXPECT_EQ(kernel::envOr(kVar, true), expected);
  }
}

// A whole-number default rejects "2.5" and "12abc" because the entire text must convert.
// Surrounding spaces, as in " 42 ", are accepted.
TEST(GetEnv, NumbersFallBackWhenTextDoesNotConvert) {
  {
    ScopedEnv env(kVar, "abc");
    EXPECT_EQ(kernel::envOr(kVar, 3), 3);
    EXPECT_EQ(kernel::envOr(kVar, 1.5), 1.5);
  }
  {
    ScopedEnv env(kVar, "2.5");
    EXPECT_EQ(kernel::envOr(kVar, 1.0), 2.5);
    EXPECT_EQ(kernel::envOr(kVar, 7), 7);  // not a whole number
  }
  {
    ScopedEnv env(kVar, " 42 ");
    EXPECT_EQ(kernel::envOr(kVar, 0), 42);
    EXPECT_EQ(kernel::envOr(kVar, 0.0), 42.0);
  }
  {
    ScopedEnv env(kVar, "-17");
    EXPECT_EQ(kernel::envOr(kVar, 0LL), -17);
  }
  {
    ScopedEnv env(kVar, "12abc");
    EXPECT_EQ(kernel::envOr(kVar, 5), 5);
  }
}

TEST(GetEnv, UnsetAnswersDefaultAndTextIsKept) {
  // A null value makes ScopedEnv unset the variable instead of setting it.
  ScopedEnv unset(kVar, nullptr);
  EXPECT_EQ(kernel::envOr(kVar, 9), 9);
  EXPECT_EQ(kernel::envOr(kVar, true), true);
  EXPECT_EQ(kernel::envOr(kVar, "fallback"), "fallback");
  EXPECT_FALSE(kernel::envText(kVar).has_value());

  ScopedEnv set(kVar, "some text");
  EXPECT_EQ(kernel::envOr(kVar, "fallback"), "some text");
  EXPECT_EQ(kernel::envText(kVar), std::optional<std::string>("some text"));
}

}  // namespace
}  // namespace qbm::util
