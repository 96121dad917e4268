#pragma once
// Typed lookups of the process environment: the one set of helpers for every layer.
//
// Thread-safety: reads the process environment; safe while no thread changes it.

#include <optional>
#include <string>
#include <type_traits>

#include "kernel/Integer.h"

namespace qbm::kernel {

// The variable's text, or nothing when it is not set.
std::optional<std::string> envText(const char* name);
// The variable's text when set and not empty.
std::optional<std::string> envNonEmpty(const char* name);
// Boolean variables are true only for the exact text "True".
bool envFlag(const char* name);

namespace detail {
std::optional<double> parseDouble(const std::string& text);
}  // namespace detail

// The variable converted by the kind of `fallback`; `fallback` when unset or not convertible.
// A bool is true exactly for "True" ("true" and "1" are false). Whole numbers must be the whole
// text (surrounding blanks allowed), fractions likewise.
template <typename T>
T envOr(const char* name, T fallback) {
  const auto text = envText(name);
  if (!text) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    return *text == "True";
  } else if constexpr (std::is_integral_v<T>) {
    return parseLenientInteger<T>(*text).value_or(fallback);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto value = detail::parseDouble(*text);
    return value ? static_cast<T>(*value) : fallback;
  } else if constexpr (std::is_constructible_v<T, std::string>) {
    return T(*text);
  } else {
    static_assert(std::is_constructible_v<T, std::string>, "envOr: unsupported kind");
  }
}

// Text defaults given as literals stay text.
inline std::string envOr(const char* name, const char* fallback) {
  return envOr<std::string>(name, std::string(fallback));
}

}  // namespace qbm::kernel
