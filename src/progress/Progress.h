#pragma once
// Progress of one transfer: a live terminal bar in a command-line run, periodic progress lines
// otherwise.
//
// A Progress owns its bar (when shown) and borrows nothing: the formatter, the output function
// and the clock are held by value. One object belongs to one transfer and is updated by the
// thread that moves that transfer's bytes; it takes no lock. update() does an addition, a clock
// read and a comparison unless a line or a redraw is due, and allocates nothing then.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qbm::progress {

using SteadyClock = std::chrono::steady_clock;
using ClockFunction = std::function<SteadyClock::time_point()>;
using SizeFormatter = std::function<std::string(double)>;
using LineOutput = std::function<void(std::string_view)>;

// Bar layout placeholders: {desc} {percentage:3.0f} {bar} {n_fmt} {total_fmt} {elapsed}
// {remaining} {rate_fmt} {postfix}. The defaults:
inline constexpr std::string_view BAR_FORMAT_WITH_TOTAL =
    "Progress: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}, "
    "{rate_fmt}]{postfix}";
inline constexpr std::string_view BAR_FORMAT_WITHOUT_TOTAL =
    "{desc}: {n_fmt} [{elapsed}, {rate_fmt}]{postfix}";

struct ProgressOptions {
  SizeFormatter sizeFormatter;  // default: util::formatSize
  LineOutput loggerCallback;    // default: util::flushPrint
  std::chrono::duration<double> logInterval{2.0};
  bool useBar = false;
  std::optional<std::string> barFormat;  // replaces the default layout
  std::FILE* barStream = stderr;         // where the bar is drawn
  // Redraw in place with carriage returns; default: whether barStream is a terminal. Otherwise
  // the bar is written once, when it closes.
  std::optional<bool> barIsTerminal;
  ClockFunction clock;  // default: steady_clock::now
  std::chrono::milliseconds barRedrawInterval{100};
};

class TerminalBar;

class Progress {
 public:
  explicit Progress(std::uint64_t totalSize, ProgressOptions options = {});
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `bytesTransferred` is the new cumulative count, not an increment.
  void update(std::uint64_t bytesTransferred, bool forceLog = false,
              std::string_view extraText = {});

  void setDescription(std::string_view desc);  // bar mode only
  void setPostfix(std::string_view postfix);   // bar mode only
  // A line printed without breaking the bar.
  void write(std::string_view text);

  double getPercentage() const;
  // Bytes per second since the last progress line.
  double getSpeed() const;
  double getElapsedTime() const;
  // Infinity when nothing has been transferred or no time has passed.
  double getRemainingTime() const;
  // "{formatted speed}/sec", or "0/sec".
  std::string getFormattedSpeed() const;

  // Closes the bar (filled to the total when `complete`); a second call does nothing.
  void finishBar(bool complete = true);

  // A bar is on screen (false after it closed, and in line mode).
  bool hasBar() const { return bar_ != nullptr; }
  // Bar mode; false in line mode and after the bar failed.
  bool usesBar() const { return useBar_; }
  std::uint64_t bytesTransferred() const { return bytesTransferred_; }
  std::uint64_t totalSize() const { return totalSize_; }

 private:
  void logLine(SteadyClock::time_point now, std::string_view extraText);
  void barFailed(const std::exception& error);

  std::uint64_t totalSize_;
  ProgressOptions options_;
  SteadyClock::duration logInterval_;
  std::uint64_t bytesTransferred_ = 0;
  SteadyClock::time_point startTime_;
  SteadyClock::time_point lastLogTime_;
  std::uint64_t lastLogBytes_ = 0;
  bool useBar_ = false;
  std::unique_ptr<TerminalBar> bar_;
};

// A count of seconds as "MM:SS", or "H:MM:SS" from one hour on; "?" for infinity.
std::string formatDuration(double seconds);

}  // namespace qbm::progress
