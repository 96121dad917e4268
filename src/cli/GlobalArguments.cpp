/*
 * Applies the global options in a fixed order: logging, then the proxy, then the add-on observers,
 * then the version display. configureLogging takes a value from the option or from
 * QBM_LOGGING_LEVEL and first tries it as a JSON configuration file. A LoggingConfigError falls
 * back to reading the same value as a level name, and unknown names end at WARNING. Every return
 * from configureLogging first quiets the two noisy loggers, so they stay at info after any global
 * level change.
 */
#include "cli/GlobalArguments.h"

#include <array>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/CliEvents.h"
#include "cli/VersionDisplay.h"
#include "kernel/Environment.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "util/Console.h"

namespace qbm::cli {
namespace {

// Loggers whose debug output is noise for users: the HTTP client's and the error reporter's.
constexpr std::array<const char*, 2> kNoisyLoggers{"HttpClient", "ErrorReporter"};

// Runs after the global level is set, so these two loggers stay at info even under a DEBUG
// configuration.
void quietNoisyLoggers() {
  for (const char* name : kNoisyLoggers) {
    kernel::getLogger(name)->set_level(spdlog::level::info);
  }
}

// A member the configuration needs is missing or unusable: the run falls back to a level.
class LoggingConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `where` only names the member in the message, for example "loggers.Server".
spdlog::level::level_enum levelFrom(const nlohmann::json& value, const std::string& where) {
  if (!value.is_string()) throw LoggingConfigError("'" + where + "' must be a level name");
  const auto level = kernel::parseLogLevel(value.get<std::string>());
  if (!level) {
    throw LoggingConfigError("Unknown level '" + value.get<std::string>() + "' in '" + where + "'");
  }
  return *level;
}

// The root level is applied before the per-logger levels so that named loggers override it. A bad
// per-logger level throws after the root level and any earlier loggers are already set.
void applyLoggingConfigFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) throw LoggingConfigError("cannot open " + path.string());
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(file);
  } catch (const nlohmann::json::exception& error) {
    throw LoggingConfigError(error.what());
  }
  if (!config.is_object()) throw LoggingConfigError("the configuration is not a JSON object");
  if (!config.contains("level")) throw LoggingConfigError("missing member 'level'");
  // This runs before anything is applied, so a missing or unknown root level changes nothing, and
  // the caller falls back to reading the value as a level name.
  const auto rootLevel = levelFrom(config["level"], "level");
  // Everything after this point is a configuration the logging set-up refuses outright.
  if (config.contains("loggers") && !config["loggers"].is_object()) {
    // QbmError is not a LoggingConfigError, so configureLogging does not catch it. It leaves the
    // function instead of falling back.
    throw QbmError("Logging configuration " + path.string() + ": 'loggers' must be an object");
  }
  kernel::configureGlobalLogLevel(rootLevel);
  if (config.contains("loggers")) {
    for (const auto& [name, level] : config["loggers"].items()) {
      kernel::getLogger(name)->set_level(levelFrom(level, "loggers." + name));
    }
  }
}

}  // namespace

std::optional<std::string> configureLogging(const std::optional<std::string>& logLevel) {
  const auto logger = kernel::getLogger("CLI");
  std::optional<std::string> value = logLevel;
  // The command-line option takes precedence over the environment variable.
  if (!value) value = kernel::envText("QBM_LOGGING_LEVEL");
  if (!value) {
    quietNoisyLoggers();
    return std::nullopt;
  }

  std::error_code fileError;
  // A value that names an existing regular file is always tried as a configuration first. A
  // filesystem error during the check counts as "not a file".
  if (std::filesystem::is_regular_file(*value, fileError)) {
    try {
      applyLoggingConfigFile(*value);
      logger->info("Logging configured from file: {}", *value);
      quietNoisyLoggers();
      return value;
    } catch (const LoggingConfigError& error) {
      util::flushPrint("Failed to load logging config from " + *value + ": " + error.what());
      util::flushPrint("Falling back to default logging level configuration");
    }
  }

  // Only the four levels the option documents; CRITICAL (accepted by the validator) and
  // spellings such as WARN fall back to WARNING.
  std::string upper = *value;
  // Upper-casing accepts any letter case. For example, "warn" becomes "WARN", which is not one of
  // the four levels, so the run gets WARNING and a warning.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool documented =
      upper == "DEBUG" || upper == "INFO" || upper == "WARNING" || upper == "ERROR";
  const auto level = documented ? kernel::parseLogLevel(upper) : std::nullopt;
  if (level) {
    kernel::configureGlobalLogLevel(*level);
    // The log shows the value as the user gave it, not the upper-cased form.
    logger->info("Logging level set to {}", *value);
  } else {
    kernel::configureGlobalLogLevel(spdlog::level::warn);
    logger->warn("Invalid logging level '{}', using WARNING as default", *value);
  }
  quietNoisyLoggers();
  // The raw value is returned even when it fell back to WARNING.
  return value;
}

std::string maskProxyCredentials(const std::string& proxy) {
  const auto at = proxy.rfind('@');
  if (at == std::string::npos) return proxy;
  const auto scheme = proxy.find("://");
  // A "://" that appears after the "@" is not a scheme, so masking then starts at the first
  // character.
  const std::size_t start = (scheme != std::string::npos && scheme < at) ? scheme + 3 : 0;
  return proxy.substr(0, start) + "***" + proxy.substr(at);
}

GlobalArgumentsResult processGlobalArguments(Arguments& globalArgs) {
  GlobalArgumentsResult result;
  // Logging is set first so the later steps log at the chosen level. Its return value is not
  // needed here.
  configureLogging(globalArgs.logLevel);

  if (globalArgs.proxy) {
    result.proxyConfig = net::parseProxyString(*globalArgs.proxy);
    if (!result.proxyConfig) {
      util::flushPrint("Error: Invalid proxy format: " + maskProxyCredentials(*globalArgs.proxy));
      result.exitCode = 1;
      return result;
    }
    // Only a proxy that parsed successfully reaches the environment.
    net::setupProxyEnvironment(result.proxyConfig);
  }

  // An exit code from an observer ends the phase before --version is looked at.
  if (auto exitCode = triggerGlobalOptionsStore(globalArgs)) {
    result.exitCode = exitCode;
    return result;
  }

  // --version prints the display and sets status 0 only after the observers have run without
  // ending the run.
  if (globalArgs.version) {
    showVersion();
    result.exitCode = 0;
  }
  return result;
}

}  // namespace qbm::cli
