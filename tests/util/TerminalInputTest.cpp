#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "kernel/Errors.h"
#include "kernel/Shutdown.h"
#include "util/TerminalInput.h"

namespace qbm::util {
namespace {

// Standard input replaced by `fd` for the object's lifetime (the test's own one comes back).
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_;
};

// A pipe holding `text`, its writing end closed when `close` (end of input after the text).
class InputPipe {
 public:
  InputPipe(const std::string& text, bool close) {
    EXPECT_EQ(::pipe(fds_), 0);
    EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (close) closeWriter();
  }
  ~InputPipe() {
    ::close(fds_[0]);
    closeWriter();
  }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;
  int reader() const { return fds_[0]; }

 private:
  void closeWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST(TerminalInput, ReadsOneLineAtATime) {
  struct Case {
    std::string input;
    std::optional<std::string> first;   // readTerminalLine
    std::optional<std::string> second;  // then readPromptAnswer
  };
  const std::string longLine(MAX_TERMINAL_LINE + 100, 'x');
  const Case cases[] = {
      {"abc\n  12 34 \r\n", "abc", "12 34"},
      {"\n\n", "", ""},
      {"last", "last", std::nullopt},  // a line without its break ends the input
      {"", std::nullopt, std::nullopt},
      {longLine + "\nnext\n", std::string(MAX_TERMINAL_LINE, 'x'), "next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    InputPipe pipe(c.input, true);
    StdinFrom input(pipe.reader());
    EXPECT_EQ(readTerminalLine(), c.first);
    EXPECT_EQ(readPromptAnswer("> "), c.second);
  }
}

TEST(TerminalInput, CtrlCEndsAWaitForInput) {
  InputPipe pipe("", false);  // nothing typed, input still open
  StdinFrom input(pipe.reader());
  // Whether Ctrl+C comes before the wait or during it, the read ends.
  std::thread interrupter([] { kernel::Shutdown::request(); });
  EXPECT_THROW(readTerminalLine(), UserInterrupt);
  interrupter.join();
  EXPECT_THROW(readPromptAnswer("code: "), UserInterrupt);
  EXPECT_THROW(readSecretLine("Password: "), UserInterrupt);
  kernel::Shutdown::resetForTesting();
}

TEST(TerminalInput, SecretIsNotEchoedAndEchoComesBack) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  StdinFrom input(slave);
  std::thread typist([master, slave] {
    // Type only once echo is off, as a person answering the prompt would.
    termios settings{};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end && ::tcgetattr(slave, &settings) == 0 &&
           (settings.c_lflag & ECHO) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string typed = "hunter2\n";
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  });
  EXPECT_EQ(readSecretLine("Password: "), "hunter2");
  typist.join();
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0U);
  // What the terminal showed of the answer: the line's end only.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char shown[64] = {};
  const ssize_t n = ::read(master, shown, sizeof shown);
  const std::string echoed = n > 0 ? std::string(shown, static_cast<std::size_t>(n)) : "";
  EXPECT_EQ(echoed.find("hunter2"), std::string::npos) << echoed;
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace qbm::util
