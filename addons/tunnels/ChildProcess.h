#pragma once
// A tunnel program run as a child process: started without a shell, standard input from
// /dev/null, standard output and standard error merged into one pipe that the parent reads.
//
// The child leads its own process group (so a terminal's Ctrl+C reaches qbm alone, and the
// signals of the clean-up reach helper processes the program started), receives SIGKILL when
// the thread that started it ends (PR_SET_PDEATHSIG: a tunnel program never outlives qbm, even
// after `kill -9`), and inherits no descriptor of qbm other than the pipe.
//
// Owns the process (reaped at the latest by the destructor) and the read end of the pipe.
// Thread-safety: `poll`, `waitFor`, `signal` and `exitCode` may be called from any thread (a
// mutex guards reaping, so a reaped process id is never signalled or waited for again);
// `outputFd` is read by one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/UniqueFd.h"

namespace qbm::addons::tunnels {

class ChildProcess {
 public:
  // Starts `argv[0]` (a path) with `argv` and the current environment. Throws QbmError with
  // the system's reason when the program cannot be started.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // The read end of the merged output (non-blocking).
  int outputFd() const noexcept { return outputFd_.get(); }

  // The exit code once the process has ended (reaping it), else nothing. A process ended by a
  // signal reports the negated signal number.
  std::optional<int> poll();
  // poll() until it answers or `timeout` has passed.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  // Sends `signalNumber` to the process group unless the process was reaped already.
  void signal(int signalNumber);

 private:
  ChildProcess(pid_t pid, kernel::UniqueFd outputFd) : pid_(pid), outputFd_(std::move(outputFd)) {}
  std::optional<int> pollLocked();

  const pid_t pid_;
  const kernel::UniqueFd outputFd_;
  std::mutex mutex_;
  std::optional<int> exitCode_;  // guarded by mutex_; set once reaped
};

}  // namespace qbm::addons::tunnels
