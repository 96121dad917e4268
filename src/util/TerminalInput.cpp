#include "util/TerminalInput.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "kernel/Errors.h"
#include "kernel/Shutdown.h"

namespace qbm::util {
namespace {

// Echo off for the lifetime of the object; the saved settings come back in the destructor.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter key still ends the line on screen
    // TCSANOW, not TCSAFLUSH: what the user typed ahead is the answer and must not be dropped.
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

struct Line {
  std::optional<std::string> text;
  bool endOfInput = false;  // the input ended before a line break
};

Line readLine() {
  std::string line;
  for (;;) {
    kernel::Shutdown::throwIfRequested();
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {kernel::Shutdown::wakeFd(), POLLIN, 0}};
    const int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading standard input");
    }
    kernel::Shutdown::throwIfRequested();
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading standard input");
    }
    if (n == 0) {
      if (line.empty()) return {std::nullopt, true};
      return {std::move(line), true};
    }
    if (c == '\n') return {std::move(line), false};
    if (line.size() < MAX_TERMINAL_LINE) line += c;
  }
}

void printPrompt(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
}

void endPromptLine() {
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

}  // namespace

std::optional<std::string> readTerminalLine() { return readLine().text; }

std::optional<std::string> readPromptAnswer(std::string_view prompt) {
  printPrompt(prompt);
  Line line;
  try {
    line = readLine();
  } catch (const UserInterrupt&) {
    endPromptLine();
    throw;
  } catch (const std::system_error&) {
    endPromptLine();
    return std::nullopt;
  }
  if (line.endOfInput) endPromptLine();
  if (!line.text) return std::nullopt;
  return trimmed(*line.text);
}

bool standardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> readSecretLine(std::string_view prompt) {
  EchoOff quiet;  // before the prompt: an answer typed as soon as it shows is never echoed
  printPrompt(prompt);
  return readTerminalLine();
}

}  // namespace qbm::util
