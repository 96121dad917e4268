/*
 * Table tests for the integer parsers. Each text goes through the strict and the lenient parser
 * for int64_t, and parsePort is checked against the range 1..65535.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "kernel/Integer.h"

namespace qbm::kernel {
namespace {

// One row holds the input and what each parser should return; nullopt means the parser refuses the
// text.
struct Case {
  std::string_view text;
  std::optional<std::int64_t> strict;
  std::optional<std::int64_t> lenient;
};

TEST(ParseInteger, StrictTakesOnlyTheWholeTextLenientAlsoBlanksAndOnePlus) {
  const Case cases[] = {
      {"42", 42, 42},
      {"-17", -17, -17},
      {"0", 0, 0},
      {" 42\t\n", std::nullopt, 42},
      {"+5", std::nullopt, 5},
      {"+-5", std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {"1 2", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The 20-digit case is larger than the int64_t maximum of about 9.2e18. Both parsers must
    // therefore report nullopt for it instead of returning a wrapped value.
    EXPECT_EQ(parseInteger<std::int64_t>(c.text), c.strict);
    EXPECT_EQ(parseLenientInteger<std::int64_t>(c.text), c.lenient);
  }
  // An unsigned target refuses a minus sign instead of turning -1 into the largest value.
  EXPECT_EQ(parseInteger<std::uint64_t>("-1"), std::nullopt);
}

TEST(ParsePort, OnlyOneTo65535) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"1", 1},
      {"443", 443},
      {"65535", 65535},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"80a", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // 0 parses as a number but is refused as a port, and 65536 is one past the 16-bit maximum.
    EXPECT_EQ(parsePort(text), expected);
  }
}

}  // namespace
}  // namespace qbm::kernel
