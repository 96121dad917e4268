/*
 * Prints a prompt and reads one line from standard input a byte at a time, waiting with poll on
 * both standard input and the shutdown wake-up descriptor so a shutdown request ends the wait at
 * once with UserInterrupt.
 */
#include "addons/features/ConsoleInput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kernel/Errors.h"
#include "kernel/Shutdown.h"

namespace qbm::addons::features {
namespace {

constexpr std::size_t MAX_LINE = 4096;

std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Ends the prompt's line when no answer came, so the next message starts on a line of its own.
void endPromptLine() {
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void throwIfInterrupted() {
  if (!kernel::Shutdown::requested()) return;
  endPromptLine();
  throw UserInterrupt();
}

}  // namespace

std::optional<std::string> readConsoleLine(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  std::string line;
  for (;;) {
    throwIfInterrupted();
    // A negative wake-up descriptor leaves it out of the poll, so only standard input is watched.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {kernel::Shutdown::wakeFd(), POLLIN, 0}};
    const int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      endPromptLine();
      return std::nullopt;
    }
    // Checked again after waking so a shutdown signalled through the wake-up descriptor wins over
    // pending input.
    throwIfInterrupted();
    // Hang-up and error also lead to a read, so end of input or a failure is seen instead of
    // polling forever.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error answers a partial line trimmed, or nothing when no byte
    // arrived.
    if (n <= 0) {
      endPromptLine();
      if (line.empty()) return std::nullopt;
      return trimmed(line);
    }
    if (c == '\n') return trimmed(line);
    // Bytes past MAX_LINE are dropped but still read, so the line ends only at its newline.
    if (line.size() < MAX_LINE) line += c;
  }
}

}  // namespace qbm::addons::features
