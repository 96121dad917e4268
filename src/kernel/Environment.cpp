/*
 * Reads variables through getenv and holds the strict decimal parse behind envOr for
 * floating-point kinds.
 */
#include "kernel/Environment.h"

#include <cerrno>
#include <cstdlib>

namespace qbm::kernel {

std::optional<std::string> envText(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> envNonEmpty(const char* name) {
  auto value = envText(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Goes through envOr<bool>, so an unset variable gives false and only the exact text "True" gives
// true.
bool envFlag(const char* name) { return envOr(name, false); }

namespace detail {

// Trims spaces, tabs and newlines, refuses any text containing x or X, and accepts only when
// strtod consumes the whole trimmed text. " 2.5 " gives 2.5, while "2.5s" and a blank text give
// nothing.
std::optional<double> parseDouble(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\n");
  std::size_t end = text.find_last_not_of(" \t\n");
  if (begin == std::string::npos) return std::nullopt;
  const std::string trimmed = text.substr(begin, end - begin + 1);
  // strtod also takes hexadecimal floats; a decimal number never starts with "0x".
  if (trimmed.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* stop = nullptr;
  errno = 0;
  const double value = std::strtod(trimmed.c_str(), &stop);
  if (stop != trimmed.c_str() + trimmed.size()) return std::nullopt;
  return value;
}

}  // namespace detail
}  // namespace qbm::kernel
