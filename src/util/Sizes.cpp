/*
 * Formats a byte count as short text in decimal units (powers of 1000), while the default number
 * of decimals follows the binary ONE_GB and ONE_TB thresholds.
 */
#include "util/Sizes.h"

#include <fmt/format.h>

#include <array>

namespace qbm::util {

std::string formatSize(double size, std::optional<int> decimal, bool plural) {
  const int decimals = decimal.value_or(size < static_cast<double>(ONE_GB)   ? 0
                                        : size < static_cast<double>(ONE_TB) ? 1
                                                                             : 2);
  if (size < 1000.0) {
    return fmt::format("{:.{}f} {}", size, decimals, plural ? "Bytes" : "Byte");
  }
  static constexpr std::array<char, 8> kPrefixes{'K', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y'};
  double value = size / 1000.0;
  std::size_t unit = 0;
  // For 1.6e9 the value goes 1.6e6, then 1600 (M), then 1.6 (G). Since 1.6e9 lies between ONE_GB
  // and ONE_TB, one decimal gives "1.6G". Values past Y stay in Y.
  while (value >= 1000.0 && unit + 1 < kPrefixes.size()) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.{}f}{}", value, decimals, kPrefixes[unit]);
}

}  // namespace qbm::util
