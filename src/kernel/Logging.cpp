/*
 * Keeps one process-wide table of named spdlog loggers. Each logger is built with its own
 * reporting sink, plus the shared console sink once that exists. getLogger first tries to start
 * error reporting from the SENTRY_DSN secret, then fetches or creates the logger under the state
 * mutex. configureGlobalLogLevel creates the console sink on its first call and appends it to
 * every logger made so far. logException builds an indented trace of the exception chain and
 * exposes it to the reporting sink through a thread-local pointer for the length of one error
 * call.
 */
#include "kernel/Logging.h"

#include <cxxabi.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <typeinfo>

#include "kernel/ErrorReporter.h"
#include "kernel/SecretGetter.h"

namespace qbm::kernel {
namespace {

using spdlog::level::level_enum;

// "2025-03-01 14:05:09,123" in local time.
std::string formatTime(spdlog::log_clock::time_point when) {
  // The whole-second point is split off so that only the fraction below it is printed:
  // 14:05:09.123 gives 123, and 14:05:09.007 gives "007" through the {:03d} format.
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(when);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
  const std::time_t t = spdlog::log_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buffer[32];
  // n is the count strftime wrote; the 19-character date and time fits the 32-byte buffer, and
  // only those n bytes are used.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{},{:03d}", std::string_view(buffer, n), static_cast<int>(millis));
}

// The console handler: one line per record on standard error, flushed.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line =
        fmt::format("{} [{}] {}: {}\n", formatTime(msg.time), levelName(msg.level),
                    std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    std::string_view(msg.payload.data(), msg.payload.size()));
    // Writing the whole line in one call and flushing after it puts each record on standard error
    // before the log call returns.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

// Set by logException for the record it is about to log, so the sink can attach the trace.
thread_local const std::string* tPendingTrace = nullptr;

// One per logger: hands ERROR records to the error-reporting client, tagged with the version
// the logger was created with. Inactive reporting makes this a no-op.
class ReportingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ReportingSink(std::string version)
      : version_(version.empty() ? "unknown" : std::move(version)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Levels are ordered trace < debug < info < warn < err < critical, so only err and critical
    // records are reported.
    if (msg.level < level_enum::err) return;
    ErrorReporter& reporter = ErrorReporter::instance();
    if (!reporter.active()) return;
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    nlohmann::json report{
        {"level", std::string(levelName(msg.level))},
        {"logger", std::string(msg.logger_name.data(), msg.logger_name.size())},
        {"version", version_},
        {"message", fmt::format("{} version[{}] : {}", formatTime(msg.time), version_, payload)},
        {"timestamp",
         std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch())
             .count()},
    };
    // The pointer is non-null only while logException's own error call runs on this thread, so
    // only that record carries the "exception" field.
    if (tPendingTrace != nullptr) report["exception"] = *tPendingTrace;
    reporter.submit(std::move(report));
  }
  void flush_() override {}

 private:
  std::string version_;
};

struct LoggingState {
  std::mutex mutex;
  std::map<std::string, Logger> loggers;  // guarded by mutex
  level_enum level = level_enum::warn;    // guarded by mutex
  std::shared_ptr<ConsoleSink> console;   // guarded by mutex; null until configured
};

LoggingState& state() {
  // Never destroyed: loggers may be used by threads that outlive static destruction.
  static auto* instance = new LoggingState();
  return *instance;
}

// Set while getLogger resolves the reporting key: the secrets reader logs through getLogger too.
thread_local bool tResolvingReporting = false;

// The version counts only when the name is first created; a later call with another version gets
// the existing logger unchanged. A new logger gets the reporting sink first, then the console sink
// if configured, and the current global level.
Logger namedLogger(const std::string& name, const std::string& version) {
  LoggingState& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.loggers.find(name); it != s.loggers.end()) return it->second;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<ReportingSink>(version)};
  if (s.console) sinks.push_back(s.console);
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_level(s.level);
  s.loggers.emplace(name, logger);
  return logger;
}

std::string demangledTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, which the unique_ptr releases with std::free. On a
  // non-zero status the mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && name ? std::string(name.get()) : std::string(type.name());
  // std::throw_with_nested wraps the thrown type; show the type the code threw.
  constexpr std::string_view kNested = "std::_Nested_exception<";
  // For example, "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error".
  if (text.starts_with(kNested) && text.ends_with('>')) {
    text = text.substr(kNested.size(), text.size() - kNested.size() - 1);
  }
  return text;
}

// Rethrowing recovers the exception's type. Each level adds a line indented two spaces per depth,
// for example "\n  std::runtime_error: boom" at depth 1, and then recurses into any nested
// exception. A non-std exception prints "unknown exception" and ends the chain.
void describeException(std::string& out, const std::exception_ptr& error, int depth) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out += fmt::format("\n{}{}: {}", std::string(static_cast<std::size_t>(depth) * 2, ' '),
                       demangledTypeName(typeid(e)), e.what());
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      describeException(out, std::current_exception(), depth + 1);
    }
  } catch (...) {
    out += "\n" + std::string(static_cast<std::size_t>(depth) * 2, ' ') + "unknown exception";
  }
}

}  // namespace

Logger getLogger(const std::string& name, const std::string& version, bool reinitialize) {
  bool started = false;
  try {
    ErrorReporter& reporter = ErrorReporter::instance();
    // The flag stops re-entry: the secrets reader may call getLogger on this thread, which would
    // otherwise start resolving the DSN again. It is cleared on both the success and the rethrow
    // path.
    if (!tResolvingReporting && (!reporter.active() || reinitialize)) {
      tResolvingReporting = true;
      std::optional<std::string> dsn;
      try {
        dsn = SecretGetter::getInstance().get("SENTRY_DSN");
      } catch (...) {
        tResolvingReporting = false;
        throw;
      }
      tResolvingReporting = false;
      if (dsn && !dsn->empty()) {
        reporter.start(*dsn);
        started = true;
      }
    }
  } catch (const std::exception& e) {
    auto plain = namedLogger(name, version);
    plain->warn("Failed to initialize error reporting: {}", e.what());
    return plain;
  }
  auto logger = namedLogger(name, version);
  // This is logged only after the logger exists, and only when reporting was actually started by
  // this call.
  if (started) logger->debug("Error reporting initialized");
  return logger;
}

void configureGlobalLogLevel(level_enum level) {
  LoggingState& s = state();
  std::lock_guard lock(s.mutex);
  s.level = level;
  // Loggers created after this point receive the console sink in namedLogger; this loop covers
  // those created before it.
  if (!s.console) {
    s.console = std::make_shared<ConsoleSink>();
    s.console->set_level(level);
    for (auto& [name, logger] : s.loggers) logger->sinks().push_back(s.console);
  } else {
    s.console->set_level(level);
  }
  // The level is set on every logger as well as on the console sink, so records below it are
  // dropped before reaching any sink.
  for (auto& [name, logger] : s.loggers) logger->set_level(level);
}

std::optional<level_enum> parseLogLevel(std::string_view name) {
  std::string upper(name);
  // Upper-cases byte by byte, so "warn", "Warn" and "WARNING" all map to warn.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "DEBUG") return level_enum::debug;
  if (upper == "INFO") return level_enum::info;
  if (upper == "WARNING" || upper == "WARN") return level_enum::warn;
  if (upper == "ERROR") return level_enum::err;
  if (upper == "CRITICAL") return level_enum::critical;
  return std::nullopt;
}

std::string_view levelName(level_enum level) noexcept {
  switch (level) {
    case level_enum::trace:
    case level_enum::debug:
      return "DEBUG";
    case level_enum::info:
      return "INFO";
    case level_enum::warn:
      return "WARNING";
    case level_enum::err:
      return "ERROR";
    case level_enum::critical:
      return "CRITICAL";
    // Values outside the named levels, such as off, show as NOTSET.
    default:
      return "NOTSET";
  }
}

void logException(const Logger& logger, std::string_view message, std::exception_ptr error) {
  // The trace starts at depth 1, so each exception line is indented two spaces. A null error gives
  // a placeholder line instead.
  std::string trace = "Traceback:";
  if (error) {
    describeException(trace, error, 1);
  } else {
    trace += "\n  (no exception)";
  }
  tPendingTrace = &trace;
  logger->error("{}\n{}", message, trace);
  tPendingTrace = nullptr;
}

void resetLoggingForTesting() {
  LoggingState& s = state();
  std::lock_guard lock(s.mutex);
  s.loggers.clear();
  s.console.reset();
  // Only the logger table, the console sink and the level are reset; the error reporter is not
  // touched here.
  s.level = level_enum::warn;
}

}  // namespace qbm::kernel
