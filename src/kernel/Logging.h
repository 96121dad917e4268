#pragma once
// Named loggers. Every logger carries an error-reporting sink that knows the logger's version:
// while error reporting is active (SENTRY_DSN in the environment or the ".secret" file), ERROR
// records and logged exceptions go to the error-reporting client, each record's text reading
// "{time} version[{version}] : {message}".
//
// The "root" settings are process-wide: one level for all our loggers (WARNING by default) and
// at most one console handler on standard error, added by configureGlobalLogLevel. Without it
// the program's own records reach no console.
//
// Thread-safety: getLogger and the returned loggers may be used from any thread.
// configureGlobalLogLevel changes sink lists and is meant for start-up, before other threads run.

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/Version.h"

namespace qbm::kernel {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger named `name`; the same object on every call with that name. The first call (and
// every call with `reinitialize`) also starts error reporting when a DSN is configured. A
// failure to start reporting is logged as a warning and never stops the caller.
Logger getLogger(const std::string& name, const std::string& version = PUBLIC_VERSION,
                 bool reinitialize = false);

// Sets the level of all loggers. The first call adds the console handler on standard error:
// "2025-03-01 14:05:09,123 [INFO] name: message".
void configureGlobalLogLevel(spdlog::level::level_enum level);

// "DEBUG", "INFO", "WARNING" (or "WARN"), "ERROR", "CRITICAL", case-insensitive; else nothing.
std::optional<spdlog::level::level_enum> parseLogLevel(std::string_view name);

// The level name as the console shows it ("WARNING" for warn).
std::string_view levelName(spdlog::level::level_enum level) noexcept;

// Logs `message` at ERROR with the exception's type and text (nested exceptions included) as
// its trace; error reporting sends it as an exception report.
void logException(const Logger& logger, std::string_view message, std::exception_ptr error);

// Tests only: drops every logger and the console handler, back to the start-up state.
void resetLoggingForTesting();

}  // namespace qbm::kernel
