#pragma once
// The standard error report shown to the user for every failure.
//
// Thread-safety: may be called from any thread (output goes through flushPrint).

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/Logging.h"

namespace qbm::util {

inline constexpr std::string_view DEFAULT_ERROR_PREFIX = "Oops, something went wrong";

// Prints "{errorPrefix}: {message}", the action (or "Please try again or try later."), the
// support line and the closing line, then logs the message at error level. An empty message
// prints only the closing lines and logs "Incorrect argument: ...".
void sendException(const kernel::Logger& logger, std::string_view message,
                   std::optional<std::string> action = std::nullopt,
                   std::string_view errorPrefix = DEFAULT_ERROR_PREFIX);

// The same report for an error. When called inside a catch block and RAISE_EXCEPTION is "True",
// the exception being handled is thrown again after the report.
void sendException(const kernel::Logger& logger, const std::exception& error,
                   std::optional<std::string> action = std::nullopt,
                   std::string_view errorPrefix = DEFAULT_ERROR_PREFIX);

}  // namespace qbm::util
