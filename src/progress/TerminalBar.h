#pragma once
// The terminal progress bar of a Progress: draws one line in a layout with placeholders, redrawn
// in place with a carriage return, and left on screen when closed.
//
// Owns its parsed layout and its line buffer; borrows the stream (must outlive the bar) and
// holds the size formatter by value. Not thread-safe: used by its Progress's thread only.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbm::progress {

class TerminalBar {
 public:
  using Clock = std::chrono::steady_clock;
  using Formatter = std::function<std::string(double)>;

  struct Config {
    std::optional<std::uint64_t> total;  // none: no total
    std::string description = "Progress";
    std::string layout;
    Formatter sizeFormatter;
    std::FILE* stream = stderr;
    bool inPlace = true;
    std::size_t width = 100;
    Clock::duration redrawInterval = std::chrono::milliseconds(100);
    Clock::time_point start;
  };

  // Throws std::invalid_argument for a layout with an unknown placeholder.
  explicit TerminalBar(Config config);

  // Sets the count; redraws when the redraw interval has passed since the last drawing.
  void setCount(std::uint64_t count, Clock::time_point now);
  std::uint64_t count() const { return count_; }
  const std::optional<std::uint64_t>& total() const { return config_.total; }

  // Replaces the postfix (" " + extra) only when it differs; no allocation when unchanged.
  void setPostfixFromExtra(std::string_view extra);
  void setPostfix(std::string_view postfix);
  void setDescription(std::string_view description);

  void redraw(Clock::time_point now);
  // Clears the bar's line, lets `print` write a line, then draws the bar again.
  void printAbove(const std::function<void()>& print, Clock::time_point now);
  // Draws the final state and ends the line. Throws std::runtime_error when the stream fails.
  void close(Clock::time_point now);
  bool closed() const { return closed_; }

  // The line as it would be drawn now (tests).
  std::string render(Clock::time_point now) const;

 private:
  struct Token {
    enum Kind { Literal, Desc, Percentage, Bar, Done, Total, Elapsed, Remaining, Rate, Postfix };
    Kind kind;
    std::string text;  // Literal only
  };
  void draw(Clock::time_point now, bool final);

  Config config_;
  std::vector<Token> tokens_;
  std::uint64_t count_ = 0;
  std::string postfix_;
  Clock::time_point lastDraw_{};
  bool drawn_ = false;
  bool closed_ = false;
};

// The default layouts and the one used when the caller's cannot be built.
std::string defaultLayout(bool hasTotal);
inline constexpr std::string_view PLAIN_BAR_FORMAT =
    "{desc}: {percentage:3.0f}%|{bar}| {n_fmt}B/{total_fmt}B [{elapsed}<{remaining}, "
    "{rate_fmt}]";

}  // namespace qbm::progress
