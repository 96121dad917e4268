#pragma once
// Whole numbers from text: the one parser behind settings, ports, sizes and header values.
//
// Thread-safety: pure functions.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qbm::kernel {

// All of `text` as a decimal T: nothing when it is empty, holds anything else (blanks, a '+')
// or is out of T's range. A '-' only for a signed T.
template <std::integral T>
std::optional<T> parseInteger(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The form people type: surrounding blanks (space, tab, newline) and one sign allowed.
template <std::integral T>
std::optional<T> parseLenientInteger(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;  // "+-5" is not a number
  }
  return parseInteger<T>(text);
}

// A TCP port: 1 to 65535.
inline std::optional<std::uint16_t> parsePort(std::string_view text) {
  const auto port = parseInteger<unsigned>(text);
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace qbm::kernel
