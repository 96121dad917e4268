#include "download/TerminalInput.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "kernel/Shutdown.h"

namespace qbm::download {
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

}  // namespace

std::optional<std::string> readTerminalLine() {
  std::string line;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {kernel::Shutdown::wakeFd(), POLLIN, 0}};
    const int ready = ::poll(fds, kernel::Shutdown::wakeFd() >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        kernel::Shutdown::throwIfRequested();
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "reading standard input");
    }
    kernel::Shutdown::throwIfRequested();
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);  // byte by byte: nothing after the line is taken
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading standard input");
    }
    if (n == 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

bool standardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> readSecretLine(std::string_view prompt) {
  EchoOff quiet;  // before the prompt: an answer typed as soon as it shows is never echoed
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  return readTerminalLine();
}

}  // namespace qbm::download
