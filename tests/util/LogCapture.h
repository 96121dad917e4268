/*
 * Two RAII test helpers. LogCapture attaches an ostream sink to a named logger and forces its
 * level to debug for its lifetime, then removes the sink and restores the level. ScopedEnv sets or
 * unsets one environment variable and puts back the previous value or its absence. Both are
 * non-copyable, so each restore runs only once.
 */
#pragma once
// Collects the records of one named logger while in scope (tests only).

#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/Logging.h"

namespace qbm::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& name) : logger_(kernel::getLogger(name)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // The "[%l] %v" pattern produces lines like "[error] text", which is the form the tests search
    // for.
    sink_->set_pattern("[%l] %v");
    previousLevel_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // std::erase removes only this sink, matched by pointer, and leaves the logger's other sinks
    // in place.
    std::erase(sinks, sink_);
    logger_->set_level(previousLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return stream_.str(); }

 private:
  kernel::Logger logger_;
  // stream_ is declared before sink_, so the sink, which writes into the stream, is destroyed
  // first.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum previousLevel_;
};

// Sets an environment variable for the scope and restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, because a later setenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace qbm::testing
