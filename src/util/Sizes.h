#pragma once
// The size text used in every message of the program.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>

namespace qbm::util {

inline constexpr std::uint64_t ONE_KB = 1024;
inline constexpr std::uint64_t ONE_MB = 1048576;
inline constexpr std::uint64_t ONE_GB = 1073741824;
inline constexpr std::uint64_t ONE_TB = 1099511627776;

// "512 Bytes", "1K", "2M", "1.6G", "2.20T": the largest decimal unit that keeps the value at
// least 1. Without `decimal`: 0 decimals below ONE_GB, 1 below ONE_TB, 2 from ONE_TB on.
// `plural` false gives "Byte" instead of "Bytes" below 1000 bytes.
std::string formatSize(double size, std::optional<int> decimal = std::nullopt, bool plural = true);

}  // namespace qbm::util
