/*
 * Turns option values into numbers or level names and throws ParseError with the user-facing
 * message when a value is refused. parseWholeNumber trims the text and removes a single leading
 * plus before kernel::parseInteger. validateCount and validatePort then apply range rules to its
 * result.
 */
#include "cli/Validators.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "kernel/Errors.h"
#include "kernel/Integer.h"

namespace qbm::cli {
namespace {

std::string_view trimmed(std::string_view text) {
  // The character is cast to unsigned char so that bytes above 127 are not passed to isspace as
  // negative values.
  const auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Shared rule of --max-downloads and --timeout: not a number → "{invalidPrefix}{value}",
// below 0 → "{subject} {n} cannot be negative".
std::uint64_t validateCount(const std::string& value, std::string_view invalidPrefix,
                            std::string_view subject) {
  // Examples: "abc" gives "Invalid max downloads value: abc", and "-3" gives "Max downloads -3
  // cannot be negative".
  const auto number = parseWholeNumber(value);
  if (!number) throw ParseError(std::string(invalidPrefix) + value);
  if (*number < 0) {
    throw ParseError(std::string(subject) + " " + std::to_string(*number) + " cannot be negative");
  }
  // A non-negative int64 always fits in uint64, so the cast keeps the value.
  return static_cast<std::uint64_t>(*number);
}

}  // namespace

std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
  text = trimmed(text);
  // Only a leading plus is removed here; "-5" reaches parseInteger unchanged.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // One sign only: "+-5" is not a number.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  return kernel::parseInteger<std::int64_t>(text);
}

std::uint64_t validateMaxDownloads(const std::string& value) {
  return validateCount(value, "Invalid max downloads value: ", "Max downloads");
}

std::uint64_t validateTimeout(const std::string& value) {
  return validateCount(value, "Invalid timeout value: ", "Timeout");
}

std::uint16_t validatePort(const std::string& value) {
  const auto number = parseWholeNumber(value);
  if (!number) throw ParseError("Invalid port number: " + value);
  // For example, "80" gives "Port 80 is out of valid range (1024-65535)". After this check the
  // value fits in 16 bits.
  if (*number < 1024 || *number > 65535) {
    throw ParseError("Port " + std::to_string(*number) + " is out of valid range (1024-65535)");
  }
  return static_cast<std::uint16_t>(*number);
}

std::string validateLogLevel(const std::string& value) {
  std::error_code error;
  // A file path is returned exactly as given, not upper-cased, so configureLogging can open it. A
  // filesystem error counts as "not a file".
  if (std::filesystem::is_regular_file(value, error)) return value;
  static constexpr std::array<std::string_view, 5> kLevels{"DEBUG", "INFO", "WARNING", "ERROR",
                                                           "CRITICAL"};
  const std::string upper = upperCased(value);
  // CRITICAL is accepted here, although configureLogging later treats it as WARNING.
  if (std::find(kLevels.begin(), kLevels.end(), upper) != kLevels.end()) return upper;
  throw ParseError("Invalid log level '" + value +
                   "'. Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL");
}

}  // namespace qbm::cli
