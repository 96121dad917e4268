#include "addons/tunnels/ChildProcess.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "kernel/Errors.h"

extern char** environ;

namespace qbm::addons::tunnels {
namespace {

using namespace std::chrono_literals;

std::string systemError(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execChild(const char* path, char* const* argv, int writeFd, int nullFd,
                            pid_t parent) {
  // Die with the thread that started us; if that already happened, do not start at all.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  // Signal state is inherited through exec: undo qbm's blocked mask and ignored signals so the
  // clean-up's SIGTERM works as the program expects.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &defaults, nullptr);
  }
  if (::dup2(nullFd, STDIN_FILENO) < 0 || ::dup2(writeFd, STDOUT_FILENO) < 0 ||
      ::dup2(writeFd, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  // Listening sockets and files of qbm stay with qbm.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  ::execve(path, argv, environ);
  ::_exit(127);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) throw QbmError("no program to start");
  // Everything the child needs is prepared before fork: the child may not allocate.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw QbmError(systemError("pipe", errno));
  kernel::UniqueFd readEnd(fds[0]);
  kernel::UniqueFd writeEnd(fds[1]);
  kernel::UniqueFd nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!nullFd) throw QbmError(systemError("/dev/null", errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) execChild(args[0], args.data(), writeEnd.get(), nullFd.get(), parent);
  const int forkError = errno;
  writeEnd.reset();
  nullFd.reset();
  if (pid < 0) throw QbmError(systemError("fork", forkError));
  // The parent's setpgid too, so signals to the group work even before the child ran.
  ::setpgid(pid, pid);
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(readEnd)));
}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard lock(mutex_);
    if (!exitCode_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exitCode_ = -SIGKILL;
    }
  }
}

std::optional<int> ChildProcess::pollLocked() {
  if (exitCode_) return exitCode_;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  } else if (done < 0 && errno == ECHILD) {
    exitCode_ = -1;  // reaped elsewhere: nothing left to wait for
  }
  return exitCode_;
}

std::optional<int> ChildProcess::poll() {
  std::lock_guard lock(mutex_);
  return pollLocked();
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto code = poll()) return code;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void ChildProcess::signal(int signalNumber) {
  std::lock_guard lock(mutex_);
  if (pollLocked()) return;
  // The group holds the helpers the program started; the leader itself is signalled too in
  // case it left the group.
  ::kill(-pid_, signalNumber);
  ::kill(pid_, signalNumber);
}

}  // namespace qbm::addons::tunnels
