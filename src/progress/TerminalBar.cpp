#include "progress/TerminalBar.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "progress/Progress.h"

namespace qbm::progress {
namespace {

// Columns taken by UTF-8 text: one per code point (every text the bar shows is narrow).
std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

double seconds(TerminalBar::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string defaultLayout(bool hasTotal) {
  return std::string(hasTotal ? BAR_FORMAT_WITH_TOTAL : BAR_FORMAT_WITHOUT_TOTAL);
}

TerminalBar::TerminalBar(Config config) : config_(std::move(config)) {
  const std::string& layout = config_.layout;
  std::size_t i = 0;
  std::string literal;
  while (i < layout.size()) {
    if (layout[i] != '{') {
      literal.push_back(layout[i++]);
      continue;
    }
    const auto end = layout.find('}', i);
    if (end == std::string::npos) throw std::invalid_argument("unclosed placeholder in bar layout");
    const std::string name = layout.substr(i + 1, end - i - 1);
    Token::Kind kind;
    if (name == "desc") {
      kind = Token::Desc;
    } else if (name == "percentage:3.0f" || name == "percentage") {
      kind = Token::Percentage;
    } else if (name == "bar") {
      kind = Token::Bar;
    } else if (name == "n_fmt") {
      kind = Token::Done;
    } else if (name == "total_fmt") {
      kind = Token::Total;
    } else if (name == "elapsed") {
      kind = Token::Elapsed;
    } else if (name == "remaining") {
      kind = Token::Remaining;
    } else if (name == "rate_fmt") {
      kind = Token::Rate;
    } else if (name == "postfix") {
      kind = Token::Postfix;
    } else {
      throw std::invalid_argument("unknown placeholder {" + name + "} in bar layout");
    }
    if (!literal.empty()) tokens_.push_back({Token::Literal, std::move(literal)});
    literal.clear();
    tokens_.push_back({kind, {}});
    i = end + 1;
  }
  if (!literal.empty()) tokens_.push_back({Token::Literal, std::move(literal)});
}

void TerminalBar::setCount(std::uint64_t count, Clock::time_point now) {
  count_ = count;
  if (!drawn_ || now - lastDraw_ >= config_.redrawInterval) redraw(now);
}

void TerminalBar::setPostfixFromExtra(std::string_view extra) {
  if (extra.empty()) {
    postfix_.clear();  // keeps the capacity: no allocation
    return;
  }
  if (postfix_.size() == extra.size() + 1 && std::string_view(postfix_).substr(1) == extra) return;
  // Built by appends: GCC 12's -Wrestrict misfires on assign-then-append of std::string.
  postfix_.clear();
  postfix_.push_back(' ');
  postfix_.append(extra);
}

void TerminalBar::setPostfix(std::string_view postfix) { postfix_.assign(postfix); }

void TerminalBar::setDescription(std::string_view description) {
  config_.description.assign(description);
}

std::string TerminalBar::render(Clock::time_point now) const {
  const double elapsed = std::max(0.0, seconds(now - config_.start));
  const double done = static_cast<double>(count_);
  const double rate = elapsed > 0 ? done / elapsed : 0.0;
  const auto total = config_.total;
  std::string before, after;
  bool sawBar = false;
  for (const auto& token : tokens_) {
    std::string& out = sawBar ? after : before;
    switch (token.kind) {
      case Token::Literal:
        out += token.text;
        break;
      case Token::Desc:
        out += config_.description;
        break;
      case Token::Percentage:
        out += fmt::format("{:3.0f}",
                           total && *total > 0 ? done * 100.0 / static_cast<double>(*total) : 0.0);
        break;
      case Token::Bar:
        sawBar = true;
        break;
      case Token::Done:
        out += config_.sizeFormatter(done);
        break;
      case Token::Total:
        out += total ? config_.sizeFormatter(static_cast<double>(*total)) : std::string("?");
        break;
      case Token::Elapsed:
        out += formatDuration(elapsed);
        break;
      case Token::Remaining:
        out += total && rate > 0
                   ? formatDuration(std::max(0.0, static_cast<double>(*total) - done) / rate)
                   : std::string("?");
        break;
      case Token::Rate:
        out += rate > 0 ? config_.sizeFormatter(rate) + "/sec" : std::string("0/sec");
        break;
      case Token::Postfix:
        out += postfix_;
        break;
    }
  }
  if (!sawBar) return before;
  const std::size_t used = columns(before) + columns(after);
  const std::size_t width = config_.width > used + 1 ? config_.width - used : 1;
  // Eighths of a cell, drawn with the Unicode block elements U+2588..U+258F.
  static constexpr std::string_view kPartial[8] = {"",       "\u258F", "\u258E", "\u258D",
                                                   "\u258C", "\u258B", "\u258A", "\u2589"};
  const double fraction =
      total && *total > 0 ? std::min(1.0, done / static_cast<double>(*total)) : 0.0;
  const auto eighths = static_cast<std::size_t>(fraction * static_cast<double>(width * 8));
  std::string bar;
  const std::size_t full = eighths / 8;
  for (std::size_t i = 0; i < full; ++i) bar += "\u2588";
  std::size_t cells = full;
  if (full < width && eighths % 8 != 0) {
    bar += kPartial[eighths % 8];
    ++cells;
  }
  bar.append(width - cells, ' ');
  return before + bar + after;
}

void TerminalBar::draw(Clock::time_point now, bool final) {
  lastDraw_ = now;
  drawn_ = true;
  if (!config_.inPlace && !final) return;
  const std::string line = render(now);
  // "\r" returns to the line's start; "\x1b[K" erases what a longer previous drawing left.
  const std::string text =
      config_.inPlace ? "\r" + line + "\x1b[K" + (final ? "\n" : "") : line + "\n";
  if (std::fwrite(text.data(), 1, text.size(), config_.stream) != text.size() ||
      std::fflush(config_.stream) != 0) {
    throw std::runtime_error("cannot write the progress bar");
  }
}

void TerminalBar::redraw(Clock::time_point now) {
  if (!closed_) draw(now, false);
}

void TerminalBar::printAbove(const std::function<void()>& print, Clock::time_point now) {
  if (config_.inPlace && drawn_ && !closed_) {
    std::fputs("\r\x1b[K", config_.stream);
    std::fflush(config_.stream);
  }
  print();
  if (drawn_ && !closed_) draw(now, false);
}

void TerminalBar::close(Clock::time_point now) {
  if (closed_) return;
  closed_ = true;
  draw(now, true);
}

}  // namespace qbm::progress
