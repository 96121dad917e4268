/*
 * Checks formatSize on fixed byte counts, first with its default decimals and plural unit names,
 * then with an explicit decimals count and a false third argument that gives the singular "Byte".
 */
#include <gtest/gtest.h>

#include "util/Sizes.h"

namespace qbm::util {
namespace {

TEST(FormatSize, DefaultDecimalsAndUnits) {
  struct Case {
    double size;
    const char* expected;
  };
  // Units step by 1000, as the expectations trace: 2'199'023'255'552 / 1000^4 is 2.199, shown with
  // two decimals as "2.20T", and 5e27 / 1000^8 gives "5000.00Y".
  const Case cases[] = {
      {0, "0 Bytes"},
      {1, "1 Bytes"},
      {512, "512 Bytes"},
      {999, "999 Bytes"},
      {1000, "1K"},
      {1024, "1K"},
      {2048, "2K"},
      {1'500'000, "2M"},
      {1'000'000'000, "1G"},  // below ONE_GB: no decimal
      {1'610'612'736, "1.6G"},
      {2'199'023'255'552, "2.20T"},
      {1e15 * 3, "3.00P"},
      {1e18 * 4, "4.00E"},
      {1e27 * 5, "5000.00Y"},  // beyond the largest unit the value grows in Y
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(formatSize(c.size), c.expected);
  }
}

TEST(FormatSize, ExplicitDecimalsAndSingular) {
  EXPECT_EQ(formatSize(1, std::nullopt, false), "1 Byte");
  EXPECT_EQ(formatSize(512, 2), "512.00 Bytes");
  EXPECT_EQ(formatSize(1'234'567, 2), "1.23M");
  EXPECT_EQ(formatSize(static_cast<double>(ONE_TB), 0), "1T");
}

}  // namespace
}  // namespace qbm::util
