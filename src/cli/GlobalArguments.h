#pragma once
// Phase-one handling of the global options: logging, proxy, the add-ons' global options and the
// version display.
//
// Thread-safety: main thread during start-up (changes logging and the process environment).

#include <filesystem>
#include <optional>
#include <string>

#include "cli/Arguments.h"
#include "net/Proxy.h"

namespace qbm::cli {

struct GlobalArgumentsResult {
  std::optional<int> exitCode;  // end the run with this status
  std::optional<net::ProxyConfig> proxyConfig;
};

// Logging, then the proxy ("Error: Invalid proxy format: {value}" and 1 when invalid), then the
// add-ons' global options (an observer may end the run), then --version (display and 0).
GlobalArgumentsResult processGlobalArguments(Arguments& globalArgs);

// Applies `logLevel` (or QBM_LOGGING_LEVEL when absent): a logging configuration file, a level
// name, or WARNING with a warning for anything else. Answers the value applied, or nothing when
// neither was given.
//
// A configuration file is a JSON object: {"level": "DEBUG", "loggers": {"Server": "INFO"}}.
// "level" is required; "loggers" (optional) sets single loggers' levels.
std::optional<std::string> configureLogging(const std::optional<std::string>& logLevel);

// The proxy text with any credentials in front of its last "@" replaced by asterisks.
std::string maskProxyCredentials(const std::string& proxy);

}  // namespace qbm::cli
