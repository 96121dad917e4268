/*
 * Starts helper programs with posix_spawnp, without a shell. spawn connects the child's standard
 * input to a given descriptor or to /dev/null, sends output and errors to /dev/null, and closes
 * every higher descriptor. waitExit turns a wait status into an exit code or an error. runProgram
 * feeds input through a pipe and waits, while startProgram leaves reaping to a detached thread.
 */
#include "util/Process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "kernel/Errors.h"
#include "kernel/UniqueFd.h"

extern char** environ;

namespace qbm::util {
namespace {

// A pipe's two ends, each closed on scope exit.
struct Pipe {
  kernel::UniqueFd ends[2];
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw QbmError(fmt::format("pipe: {}", std::strerror(errno)));
    ends[0].reset(fds[0]);
    ends[1].reset(fds[1]);
  }
};

// posix_spawn file actions, destroyed on scope exit.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

pid_t spawn(const std::vector<std::string>& argv, int stdinFd) {
  if (argv.empty()) throw QbmError("No program to start");
  FileActions fa;
  if (stdinFd >= 0) {
    // The copy made as descriptor 0 does not carry close-on-exec, so the child keeps the read end
    // while the pipe's own descriptors close at exec.
    posix_spawn_file_actions_adddup2(&fa.actions, stdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A helper may outlive us (the clipboard tool's selection server): it must not hold our
  // sockets or files open, whether or not they were opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa.actions, nullptr, args.data(), environ);
  // posix_spawnp returns its error code rather than setting errno, hence strerror(rc).
  if (rc != 0) throw QbmError(fmt::format("Cannot start {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

int waitExit(pid_t pid, const std::string& name) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw QbmError(fmt::format("waitpid {}: {}", name, std::strerror(errno)));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  throw QbmError(fmt::format("{} ended by signal {}", name, WTERMSIG(status)));
}

}  // namespace

std::string_view currentPlatformName() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Darwin";
#else
  return "Linux";
#endif
}

std::optional<std::string> findProgram(std::string_view program,
                                       std::optional<std::string> searchPath) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    if (::access(std::string(program).c_str(), X_OK) == 0) return std::string(program);
    return std::nullopt;
  }
  // With PATH "/usr/bin::/bin" the candidates are /usr/bin/x, ./x and /bin/x. An empty entry means
  // the current directory, and the <= bound also visits the empty entry after a trailing colon or
  // in an empty PATH.
  std::string path =
      searchPath ? *searchPath : std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto colon = path.find(':', start);
    const std::string dir =
        path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string candidate =
        (dir.empty() ? std::string(".") : dir) + "/" + std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

int runProgram(const std::vector<std::string>& argv, std::string_view input) {
  Pipe pipe;
  const pid_t pid = spawn(argv, pipe.ends[0].get());
  // Dropping the parent's read end leaves the child as the only reader, so once it exits, write
  // fails with EPIPE instead of blocking.
  pipe.ends[0].reset();
  // A child that exits without reading must not kill us: SIGPIPE is blocked for this thread
  // while writing, so write() fails with EPIPE instead.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(pipe.ends[1].get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // This gives the child end of input and must come before waitExit, or a child reading to the end
  // would never exit. A short write also ends up here, and the exit status is still returned.
  pipe.ends[1].reset();
  // Drop a SIGPIPE raised by the write above before unblocking it.
  timespec zero{};
  // The zero timeout only takes SIGPIPEs that are already pending, and returns at once when none
  // is.
  while (sigtimedwait(&block, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return waitExit(pid, argv[0]);
}

void startProgram(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, -1);
  // The thread outlives this call with its own copy of pid and only reaps the child; the status is
  // discarded.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace qbm::util
