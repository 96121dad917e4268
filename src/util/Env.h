#pragma once
// Typed reading of environment variables.
//
// Thread-safety: reads the process environment; safe as long as no thread changes it meanwhile.

#include <cerrno>
#include <charconv>
#include <concepts>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>

namespace qbm::util {

// The variable's text, or nothing when it is not set.
std::optional<std::string> getEnv(const char* envVar);

namespace detail {
std::optional<double> parseDouble(const std::string& text);
}  // namespace detail

// The variable converted by the kind of `fallback`; `fallback` when unset or not convertible.
// A bool is true exactly for "True" ("true" and "1" are false). Whole numbers must be the whole
// text (surrounding blanks allowed), fractions likewise.
template <typename T>
T getEnv(const char* envVar, T fallback) {
  const auto text = getEnv(envVar);
  if (!text) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    return *text == "True";
  } else if constexpr (std::is_integral_v<T>) {
    auto begin = text->data();
    auto end = text->data() + text->size();
    while (begin < end && (*begin == ' ' || *begin == '\t' || *begin == '\n')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n')) --end;
    if (begin < end && *begin == '+') ++begin;
    T value{};
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc{} || ptr != end || begin == end) return fallback;
    return value;
  } else if constexpr (std::is_floating_point_v<T>) {
    auto value = detail::parseDouble(*text);
    return value ? static_cast<T>(*value) : fallback;
  } else if constexpr (std::is_constructible_v<T, std::string>) {
    return T(*text);
  } else {
    static_assert(std::is_constructible_v<T, std::string>, "getEnv: unsupported kind");
  }
}

// Text defaults given as literals stay text.
inline std::string getEnv(const char* envVar, const char* fallback) {
  return getEnv<std::string>(envVar, std::string(fallback));
}

}  // namespace qbm::util
