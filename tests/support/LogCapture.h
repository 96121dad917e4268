/*
 * Adds its own sink to a named logger for its lifetime and raises that logger to debug, so debug
 * records are captured too; the destructor removes the sink and restores the earlier level.
 * lines() and contains() format each record with kernel::levelName, while text() uses spdlog's own
 * level names. The records are kept in memory until clear() or destruction.
 */
#pragma once
// Captures the records of one named logger for the life of the object: as "LEVEL message" lines,
// or as text with one "[level] message" line per record.

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/Logging.h"

namespace qbm::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& loggerName)
      : logger_(kernel::getLogger(loggerName)), sink_(std::make_shared<Sink>()) {
    oldLevel_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
    // The sink is appended alongside the logger's existing sinks, so normal output continues while
    // capturing.
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Only this capture's sink is removed, even if other sinks were added in the meantime.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(oldLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->linesMutex);
    std::vector<std::string> all;
    for (const auto& record : sink_->records) {
      all.push_back(std::string(kernel::levelName(record.level)) + " " + record.message);
    }
    return all;
  }
  std::string text() const {
    std::lock_guard lock(sink_->linesMutex);
    std::ostringstream out;
    for (const auto& record : sink_->records) {
      const auto level = spdlog::level::to_string_view(record.level);
      out << '[' << std::string(level.data(), level.size()) << "] " << record.message << '\n';
    }
    return out.str();
  }
  // Needs an exact match against one whole formatted line; a substring does not count.
  bool contains(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  void clear() {
    std::lock_guard lock(sink_->linesMutex);
    sink_->records.clear();
  }

 private:
  // base_sink already locks its own mutex around sink_it_. linesMutex is separate because lines(),
  // text() and clear() read the records from the test thread without going through base_sink.
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex linesMutex;
    struct Record {
      spdlog::level::level_enum level;
      std::string message;
    };
    std::vector<Record> records;  // guarded by linesMutex
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(linesMutex);
      records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  kernel::Logger logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum oldLevel_;
};

}  // namespace qbm::testing
