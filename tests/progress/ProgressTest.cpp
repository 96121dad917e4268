/*
 * Tests the Progress reporter in its two outputs: line mode, where each report goes to the logger
 * callback, and bar mode, where the bar is redrawn on a stream. Harness supplies a clock that only
 * the test moves, so intervals, speeds and remaining times are exact numbers, and it collects the
 * logger lines. Bar tests write into an open_memstream buffer and split it into separate drawings
 * at each carriage return and erase sequence. The last test points the bar at /dev/full to check
 * the fall back to line mode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "progress/Progress.h"
#include "util/Sizes.h"

namespace qbm::progress {
namespace {

using namespace std::chrono_literals;
// The expected texts show the formatter rounding in decimal units: 20 MiB is 20971520 bytes and
// prints as 21M, and 12 MiB prints as 13M.
constexpr std::uint64_t MiB = util::ONE_MB;

// A clock the test moves by hand, and the lines the progress printed.
struct Harness {
  SteadyClock::time_point now{std::chrono::hours(1)};
  std::vector<std::string> lines;

  ProgressOptions lineMode() {
    ProgressOptions o;
    // Both lambdas capture this, so the Harness must stay where it is for as long as any Progress
    // built from these options is alive.
    o.clock = [this] { return now; };
    o.loggerCallback = [this](std::string_view t) { lines.emplace_back(t); };
    return o;
  }
};

// A line comes at the first update, at an exact multiple of 5 MiB, or once the interval has passed
// since the last line. Stepping past a multiple without landing on it prints nothing.
TEST(ProgressLines, PrintedAtZeroAtExactBoundariesAndAfterTheInterval) {
  Harness h;
  Progress p(20 * MiB, h.lineMode());
  p.update(0);
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0], "Progress: 0 Bytes/21M (0.00%), 0 Bytes/sec");

  h.now += 500ms;
  p.update(1 * MiB);
  p.update(5 * MiB - 1);
  EXPECT_EQ(h.lines.size(), 1u) << "within the interval and off the boundary";

  h.now += 500ms;
  p.update(5 * MiB);  // exact boundary, 1 s after the first line
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_EQ(h.lines[1], "Progress: 5M/21M (25.00%), 5M/sec");

  h.now += 100ms;
  p.update(10 * MiB + 1);  // steps over the 10 MiB boundary: no line
  EXPECT_EQ(h.lines.size(), 2u);

  // 100 ms plus 1900 ms makes the 2 s since the line at 5 MiB. 7 MiB over 2 s is 3670016
  // bytes/sec, which rounds to 4M.
  h.now += 1900ms;  // 2 s since the last line
  p.update(12 * MiB, false, "HTTP fallback");
  ASSERT_EQ(h.lines.size(), 3u);
  // 7 MiB in 2 s.
  EXPECT_EQ(h.lines[2], "Progress: 13M/21M (60.00%), 4M/sec, HTTP fallback");

  // Passing true prints a line even though no time has passed and 12 MiB + 5 is on no boundary.
  p.update(12 * MiB + 5, true);
  EXPECT_EQ(h.lines.size(), 4u) << "forced";
  EXPECT_FALSE(p.hasBar());
}

// With a total of zero the percentage stays 0 instead of dividing by zero. 1500 bytes over 2 s
// gives 750 Bytes/sec, and 1500 itself rounds to 2K.
TEST(ProgressLines, NoTotalShowsZeroTotalAndPercent) {
  Harness h;
  Progress p(0, h.lineMode());
  h.now += 2s;
  p.update(1500);
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0], "Progress: 2K/0 Bytes (0.00%), 750 Bytes/sec");
  EXPECT_EQ(p.getPercentage(), 0.0);
}

TEST(ProgressMeasures, SpeedElapsedAndRemaining) {
  Harness h;
  Progress p(1000, h.lineMode());
  // Before any bytes the rate is zero, so the remaining time is infinite, and a zero speed is
  // printed without a unit.
  EXPECT_TRUE(std::isinf(p.getRemainingTime()));
  EXPECT_EQ(p.getFormattedSpeed(), "0/sec");
  h.now += 2s;
  p.update(500);  // a line: the interval has passed
  h.now += 2s;
  p.update(600);
  EXPECT_DOUBLE_EQ(p.getElapsedTime(), 4.0);
  EXPECT_DOUBLE_EQ(p.getPercentage(), 60.0);
  // 600 bytes in 4 s on average: 400 bytes left take 400/150 s.
  EXPECT_DOUBLE_EQ(p.getRemainingTime(), 400.0 / 150.0);
  // Since the last line (at 600, just now) no time has passed.
  EXPECT_EQ(p.getFormattedSpeed(), "0/sec");
  h.now += 1s;
  // No line is forced here, so the speed is measured from the line at 600: 300 bytes in the 1 s
  // since then.
  p.update(900, false);
  EXPECT_DOUBLE_EQ(p.getSpeed(), 300.0);
  EXPECT_EQ(p.getFormattedSpeed(), "300 Bytes/sec");
}

// Fractions are dropped (59.9 gives 00:59). Under an hour the form is MM:SS, and from 3600 on it
// is H:MM:SS with the hours unpadded. Infinity prints as "?".
TEST(FormatDuration, MinutesSecondsAndHours) {
  const std::pair<double, const char*> cases[] = {
      {0, "00:00"},      {59.9, "00:59"},     {61, "01:01"},  {3599, "59:59"},
      {3600, "1:00:00"}, {36061, "10:01:01"}, {INFINITY, "?"}};
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(formatDuration(seconds), text);
  }
}

// Bar mode drawing into a memory stream.
class ProgressBarTest : public ::testing::Test {
 protected:
  // open_memstream grows buffer_ itself. buffer_ and size_ are valid only after a flush or close,
  // which is why output() flushes first.
  void SetUp() override { stream_ = open_memstream(&buffer_, &size_); }
  void TearDown() override {
    // The stream is closed before buffer_ is freed, because the stream writes into that buffer
    // until it is closed.
    std::fclose(stream_);
    std::free(buffer_);
  }
  ProgressOptions barMode() {
    auto o = h_.lineMode();
    o.useBar = true;
    o.barStream = stream_;
    o.barIsTerminal = true;
    // A zero redraw interval makes every update draw, so each call shows up as one drawing.
    o.barRedrawInterval = 0ms;
    return o;
  }
  std::string output() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }
  // Every drawing of the bar, without the carriage returns and erase sequences.
  std::vector<std::string> drawings() {
    std::vector<std::string> result;
    const std::string text = output();
    std::size_t pos = 0;
    while ((pos = text.find('\r', pos)) != std::string::npos) {
      const auto end = text.find("\x1b[K", pos);
      if (end == std::string::npos) break;
      // An empty drawing, a carriage return followed straight by the erase, is skipped. Text after
      // the last erase that has no erase after it is ignored.
      if (end > pos + 1) result.push_back(text.substr(pos + 1, end - pos - 1));
      pos = end;
    }
    return result;
  }
  static int percentOf(const std::string& drawing) {
    // The percent field is three characters wide and right-aligned, as in " 50", and stoi skips
    // the leading space. This works only for drawings that start with the default description and
    // have a total.
    return std::stoi(drawing.substr(std::string("Progress: ").size(), 3));
  }

  Harness h_;
  std::FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
};

TEST_F(ProgressBarTest, LayoutWithTotal) {
  Progress p(1000, barMode());
  h_.now += 1s;
  p.update(500);
  const auto d = drawings();
  ASSERT_FALSE(d.empty());
  // At 50% a 42-cell bar has 21 full blocks and 21 spaces. One second for 500 of 1000 bytes gives
  // 00:01 elapsed and 00:01 remaining.
  const std::string expected = "Progress:  50%|" + [] {
    std::string bar;
    for (int i = 0; i < 21; ++i) bar += "\u2588";
    return bar + std::string(21, ' ');
  }() + "| 500 Bytes/1K [00:01<00:01, 500 Bytes/sec]";
  EXPECT_EQ(d.back(), expected);
  EXPECT_TRUE(h_.lines.empty()) << "no progress lines in bar mode";
}

TEST_F(ProgressBarTest, LayoutWithoutTotalAndPostfix) {
  // Without a total there is no percent and no bar, only the count, the elapsed time and the
  // speed, with the postfix after the bracket.
  Progress p(0, barMode());
  h_.now += 2s;
  p.update(4000, false, "HTTP fallback");
  EXPECT_EQ(drawings().back(), "Progress: 4K [00:02, 2K/sec] HTTP fallback");
  p.setDescription("Receiving");
  p.update(4000);  // no extra text: postfix cleared
  EXPECT_EQ(drawings().back(), "Receiving: 4K [00:02, 2K/sec]");
}

TEST_F(ProgressBarTest, NeverMovesBackAndClosesAtTheTotal) {
  Progress p(1000, barMode());
  // The drop from 500 to 300 checks that the drawn percentage never goes down. The last count
  // equals the total.
  const std::uint64_t counts[] = {100, 500, 300, 400, 900, 1000};
  for (auto c : counts) {
    h_.now += 100ms;
    p.update(c);
  }
  const auto d = drawings();
  ASSERT_GE(d.size(), 4u);
  for (std::size_t i = 1; i < d.size(); ++i) {
    SCOPED_TRACE(d[i]);
    EXPECT_GE(percentOf(d[i]), percentOf(d[i - 1]));
  }
  EXPECT_EQ(percentOf(d.back()), 100);
  EXPECT_FALSE(p.hasBar()) << "reaching the total closes the bar at once";
  const std::string closed = output();
  EXPECT_EQ(closed.back(), '\n');
  // finishBar and update after the bar has closed must add nothing to the stream.
  p.finishBar();
  p.update(1000);
  EXPECT_EQ(output(), closed) << "nothing is drawn after the bar closed";
}

TEST_F(ProgressBarTest, FinishIncompleteKeepsThePosition) {
  {
    Progress p(1000, barMode());
    p.update(300);
    // false closes the bar at the position reached, 30%, and still ends the line.
    p.finishBar(false);
    EXPECT_FALSE(p.hasBar());
    EXPECT_EQ(percentOf(drawings().back()), 30);
    EXPECT_EQ(output().back(), '\n');
  }
  const std::size_t before = output().size();
  {
    Progress p(1000, barMode());
    p.update(200);
  }  // scope exit closes the bar where the transfer stopped
  EXPECT_GT(output().size(), before);
  EXPECT_EQ(output().back(), '\n');
  EXPECT_EQ(percentOf(drawings().back()), 20);
}

TEST_F(ProgressBarTest, FinishCompleteFillsTheBar) {
  Progress p(1000, barMode());
  p.update(250);
  // true draws the bar as full even though only 250 of 1000 bytes were reported.
  p.finishBar(true);
  EXPECT_EQ(percentOf(drawings().back()), 100);
}

TEST_F(ProgressBarTest, WriteKeepsTheBarBelowTheLine) {
  Progress p(1000, barMode());
  p.update(100);
  const std::size_t before = drawings().size();
  p.write("Peer connected");
  EXPECT_EQ(h_.lines, std::vector<std::string>{"Peer connected"});
  EXPECT_EQ(drawings().size(), before + 1) << "the bar is drawn again after the line";
}

TEST_F(ProgressBarTest, UnknownLayoutFallsBackToPlainBar) {
  auto o = barMode();
  // The unknown placeholder makes the whole format fall back to the default layout. Its size text
  // uses a different unit form from line mode, 1.00MB/2.00MB.
  o.barFormat = "{desc} {unknown_field}";
  Progress p(2'000'000, o);
  p.update(1'000'000);
  EXPECT_TRUE(p.hasBar());
  EXPECT_EQ(drawings().back().rfind("Progress:  50%|", 0), 0u) << drawings().back();
  EXPECT_NE(drawings().back().find("| 1.00MB/2.00MB ["), std::string::npos) << drawings().back();
}

TEST(ProgressBarFailure, SwitchesToLineMode) {
  // Every write to /dev/full fails, so the first draw, made during construction, already fails.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  Harness h;
  auto o = h.lineMode();
  o.useBar = true;
  o.barStream = full;
  o.barIsTerminal = true;
  o.barRedrawInterval = 0ms;
  {
    Progress p(10 * MiB, o);
    ASSERT_FALSE(h.lines.empty());
    EXPECT_EQ(h.lines[0], "Progress bar error: cannot write the progress bar");
    EXPECT_FALSE(p.usesBar());
    p.update(5 * MiB);
    ASSERT_EQ(h.lines.size(), 2u);
    // The clock never moved, so the speed is zero. The stream is closed only after the Progress
    // that used it is gone.
    EXPECT_EQ(h.lines[1], "Progress: 5M/10M (50.00%), 0 Bytes/sec");
  }
  std::fclose(full);
}

}  // namespace
}  // namespace qbm::progress
