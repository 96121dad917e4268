/*
 * Tests parseBoundedJson, which parses JSON text but refuses it once it is longer than a byte
 * limit or nested deeper than a depth limit. JsonLimits{64, 4} is checked as 64 bytes and 4 levels
 * in the expected messages, and the default limits refuse past 64 levels. Each case is one of
 * three outcomes: accepted text must equal an ordinary nlohmann parse; text over a limit throws
 * JsonLimitError, which callers also see as nlohmann::json::parse_error; malformed text throws
 * parse_error and never JsonLimitError. parseBoundedJsonOrDiscarded gives a discarded value for
 * both kinds of rejection.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kernel/BoundedJson.h"

namespace {

using qbm::kernel::JsonLimitError;
using qbm::kernel::JsonLimits;
using qbm::kernel::parseBoundedJson;
using qbm::kernel::parseBoundedJsonOrDiscarded;

// Every bracket pair is one level, including the empty innermost array; for example, depth 3 gives
// "[[[]]]".
std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The innermost value is the scalar 1, so the depth equals the number of objects; for example,
// depth 2 gives {"a":{"a":1}}.
std::string nestedObjects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  return text + std::string(depth, '}');
}

enum class Outcome { Parsed, OverLimit, Malformed };

TEST(BoundedJson, ParsesWithinTheLimitsAndRefusesBeyondThem) {
  // With these limits a 64-byte text is accepted and a 65-byte one is refused, and 4 nesting
  // levels are accepted while 5 are refused.
  const JsonLimits small{64, 4};
  const struct {
    const char* name;
    std::string text;
    JsonLimits limits;
    Outcome outcome;
    std::optional<std::string> refusal = std::nullopt;  // part of what() for a refused text
  } cases[] = {
      {"scalar", "42", small, Outcome::Parsed},
      {"answer body", R"({"peer":"ab","sdp":"v=0\r\n","type":"answer"})", {}, Outcome::Parsed},
      {"arrays at the depth limit", nestedArrays(4), small, Outcome::Parsed},
      {"arrays one over the depth limit", nestedArrays(5), small, Outcome::OverLimit,
       "JSON nested deeper than 4 levels"},
      {"objects at the depth limit", nestedObjects(4), small, Outcome::Parsed},
      {"objects one over the depth limit", nestedObjects(5), small, Outcome::OverLimit,
       "JSON nested deeper than 4 levels"},
      {"depth in a later member", R"({"a":[1],"b":[[[[[]]]]]})", small, Outcome::OverLimit},
      {"many siblings at the limit", "[[[[]]],[[[]]],[[[]]]]", small, Outcome::Parsed},
      {"text at the size limit", "\"" + std::string(62, 'x') + "\"", small, Outcome::Parsed},
      {"text one byte over the size limit", "\"" + std::string(63, 'x') + "\"", small,
       Outcome::OverLimit, "JSON text of 65 bytes is over the limit of 64 bytes"},
      {"hostile body under the default limits",
       nestedArrays(100000),
       {},
       Outcome::OverLimit,
       "JSON nested deeper than 64 levels"},
      {"default depth limit reached", nestedArrays(64), {}, Outcome::Parsed},
      {"malformed", R"({"a":)", {}, Outcome::Malformed},
      {"empty", "", {}, Outcome::Malformed},
  };
  // For a quoted string, the size is the letter count plus the two quotes: 62 letters make 64
  // bytes, which is accepted, and 63 letters make 65 bytes, the number quoted in the refusal. In
  // "depth in a later member", the object plus b's five arrays make 6 levels, which is refused
  // even though a is shallow. The siblings case stays at 4 levels, because depth is the deepest
  // path, not a sum over siblings.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.outcome) {
      case Outcome::Parsed:
        // Comparing with an unbounded parse shows the limits change nothing about accepted text.
        // The ordered_json dump also checks that key order is kept.
        EXPECT_EQ(parseBoundedJson(c.text, c.limits), nlohmann::json::parse(c.text));
        EXPECT_EQ(parseBoundedJson<nlohmann::ordered_json>(c.text, c.limits).dump(),
                  nlohmann::ordered_json::parse(c.text).dump());
        EXPECT_FALSE(parseBoundedJsonOrDiscarded(c.text, c.limits).is_discarded());
        break;
      case Outcome::OverLimit:
        try {
          (void)parseBoundedJson(c.text, c.limits);
          ADD_FAILURE() << "accepted";
        } catch (const JsonLimitError& e) {
          if (c.refusal) {
            EXPECT_NE(std::string(e.what()).find(*c.refusal), std::string::npos) << e.what();
          }
        }
        // Callers that handle malformed JSON handle the refusal too.
        EXPECT_THROW((void)parseBoundedJson<nlohmann::ordered_json>(c.text, c.limits),
                     nlohmann::json::parse_error);
        EXPECT_TRUE(parseBoundedJsonOrDiscarded(c.text, c.limits).is_discarded());
        break;
      case Outcome::Malformed:
        // A syntax error must not be reported as a limit refusal, so catching JsonLimitError here
        // records a test failure, while parse_error is the expected path.
        try {
          (void)parseBoundedJson(c.text, c.limits);
          ADD_FAILURE() << "accepted";
        } catch (const JsonLimitError& e) {
          ADD_FAILURE() << "refused for a limit: " << e.what();
        } catch (const nlohmann::json::parse_error&) {
        }
        EXPECT_TRUE(parseBoundedJsonOrDiscarded(c.text, c.limits).is_discarded());
        break;
    }
  }
}

}  // namespace
