#include "progress/Progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kernel/Logging.h"
#include "progress/ProgressFinisher.h"
#include "progress/TerminalBar.h"
#include "util/Console.h"
#include "util/Sizes.h"

namespace qbm::progress {
namespace {

// Lines are due at every exact multiple of this count, whatever the interval.
constexpr std::uint64_t LOG_BOUNDARY = 5 * util::ONE_MB;

// The plain bar's sizes: three significant digits with an SI prefix ("1.05M"), as a unit-scaled
// bar shows them; the layout appends the unit "B".
std::string plainScaled(double value) {
  static constexpr const char* kPrefixes[] = {"", "k", "M", "G", "T", "P", "E", "Z"};
  std::size_t unit = 0;
  while (std::abs(value) >= 999.5 && unit + 1 < std::size(kPrefixes)) {
    value /= 1000.0;
    ++unit;
  }
  const int decimals = std::abs(value) < 9.995 ? 2 : std::abs(value) < 99.95 ? 1 : 0;
  return fmt::format("{:.{}f}{}", value, decimals, kPrefixes[unit]);
}

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string formatDuration(double totalSeconds) {
  if (!std::isfinite(totalSeconds) || totalSeconds < 0) return "?";
  const auto whole = static_cast<std::uint64_t>(totalSeconds);
  const std::uint64_t hours = whole / 3600;
  const std::uint64_t minutes = whole / 60 % 60;
  const std::uint64_t secs = whole % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, secs);
  return fmt::format("{:02}:{:02}", minutes, secs);
}

Progress::Progress(std::uint64_t totalSize, ProgressOptions options)
    : totalSize_(totalSize), options_(std::move(options)) {
  if (!options_.sizeFormatter) {
    options_.sizeFormatter = [](double size) { return util::formatSize(size); };
  }
  if (!options_.loggerCallback) {
    options_.loggerCallback = [](std::string_view text) { util::flushPrint(text); };
  }
  if (!options_.clock) options_.clock = [] { return SteadyClock::now(); };
  logInterval_ = std::chrono::duration_cast<SteadyClock::duration>(options_.logInterval);
  startTime_ = options_.clock();
  lastLogTime_ = startTime_;
  useBar_ = options_.useBar;
  if (!useBar_) return;

  TerminalBar::Config config;
  if (totalSize_ > 0) config.total = totalSize_;
  config.layout = options_.barFormat.value_or(defaultLayout(totalSize_ > 0));
  config.sizeFormatter = options_.sizeFormatter;
  config.stream = options_.barStream;
  config.inPlace = options_.barIsTerminal.value_or(::isatty(::fileno(options_.barStream)) == 1);
  config.redrawInterval =
      std::chrono::duration_cast<SteadyClock::duration>(options_.barRedrawInterval);
  config.start = startTime_;
  try {
    try {
      bar_ = std::make_unique<TerminalBar>(config);
    } catch (const std::invalid_argument&) {
      config.layout = std::string(PLAIN_BAR_FORMAT);
      config.description = "Progress";
      config.sizeFormatter = plainScaled;
      bar_ = std::make_unique<TerminalBar>(config);
    }
    bar_->redraw(startTime_);
  } catch (const std::exception& e) {
    barFailed(e);
  }
}

Progress::~Progress() {
  // A transfer that reached its total closed the bar already; any other end (an error, Ctrl+C)
  // leaves the bar where the transfer stopped rather than showing it complete.
  finishBar(false);
}

void Progress::update(std::uint64_t bytesTransferred, bool forceLog, std::string_view extraText) {
  bytesTransferred_ = bytesTransferred;
  const auto now = options_.clock();

  if (bar_) {
    try {
      bar_->setPostfixFromExtra(extraText);
      // A smaller count (a restarted transfer) never moves the bar back, and climbing again
      // up to where the bar stands does not count twice.
      bar_->setCount(std::max(bar_->count(), bytesTransferred), now);
      if (totalSize_ > 0 && bytesTransferred >= totalSize_) finishBar(true);
    } catch (const std::exception& e) {
      barFailed(e);
    }
  }

  const bool due =
      forceLog || bytesTransferred % LOG_BOUNDARY == 0 || now - lastLogTime_ >= logInterval_;
  if (!useBar_ && due) logLine(now, extraText);
}

void Progress::logLine(SteadyClock::time_point now, std::string_view extraText) {
  const double elapsed = seconds(now - lastLogTime_);
  const double moved = static_cast<double>(bytesTransferred_) - static_cast<double>(lastLogBytes_);
  const double speed = elapsed > 0 && moved > 0 ? moved / elapsed : 0.0;
  std::string line = fmt::format("Progress: {}/{} ({:.2f}%), {}/sec",
                                 options_.sizeFormatter(static_cast<double>(bytesTransferred_)),
                                 options_.sizeFormatter(static_cast<double>(totalSize_)),
                                 getPercentage(), options_.sizeFormatter(speed));
  if (!extraText.empty()) fmt::format_to(std::back_inserter(line), ", {}", extraText);
  options_.loggerCallback(line);
  lastLogTime_ = now;
  lastLogBytes_ = bytesTransferred_;
}

void Progress::barFailed(const std::exception& error) {
  bar_.reset();
  useBar_ = false;
  options_.loggerCallback(fmt::format("Progress bar error: {}", error.what()));
}

void Progress::setDescription(std::string_view desc) {
  if (!bar_) return;
  try {
    bar_->setDescription(desc);
    bar_->redraw(options_.clock());
  } catch (const std::exception& e) {
    barFailed(e);
  }
}

void Progress::setPostfix(std::string_view postfix) {
  if (!bar_) return;
  try {
    bar_->setPostfix(postfix);
    bar_->redraw(options_.clock());
  } catch (const std::exception& e) {
    barFailed(e);
  }
}

void Progress::write(std::string_view text) {
  if (bar_) {
    try {
      bar_->printAbove([&] { options_.loggerCallback(text); }, options_.clock());
      return;
    } catch (const std::exception& e) {
      barFailed(e);
      return;
    }
  }
  options_.loggerCallback(text);
}

double Progress::getPercentage() const {
  if (totalSize_ == 0) return 0.0;
  return static_cast<double>(bytesTransferred_) * 100.0 / static_cast<double>(totalSize_);
}

double Progress::getSpeed() const {
  const double elapsed = seconds(options_.clock() - lastLogTime_);
  const double moved = static_cast<double>(bytesTransferred_) - static_cast<double>(lastLogBytes_);
  return elapsed > 0 && moved > 0 ? moved / elapsed : 0.0;
}

double Progress::getElapsedTime() const { return seconds(options_.clock() - startTime_); }

double Progress::getRemainingTime() const {
  const double elapsed = getElapsedTime();
  if (bytesTransferred_ == 0 || elapsed <= 0) return std::numeric_limits<double>::infinity();
  const double rate = static_cast<double>(bytesTransferred_) / elapsed;
  const double left = static_cast<double>(totalSize_) - static_cast<double>(bytesTransferred_);
  return std::max(0.0, left) / rate;
}

std::string Progress::getFormattedSpeed() const {
  const double speed = getSpeed();
  return speed > 0 ? options_.sizeFormatter(speed) + "/sec" : std::string("0/sec");
}

void Progress::finishBar(bool complete) {
  if (!useBar_ || !bar_) return;
  auto bar = std::move(bar_);  // dropped in every case: a second call does nothing
  try {
    const auto now = options_.clock();
    if (complete && bar->total()) bar->setCount(*bar->total(), now);
    bar->close(now);
  } catch (const std::exception& e) {
    kernel::getLogger("Progress")->debug("Exception during progress bar cleanup: {}", e.what());
  }
}

void finishProgress(std::unique_ptr<Progress>& slot, bool complete) {
  if (!slot) return;
  slot->finishBar(complete);
  slot.reset();
}

}  // namespace qbm::progress
