#include "app/GracefulShutdown.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kernel/Shutdown.h"

namespace qbm::app {
namespace {

void onInterrupt(int /*signal*/) {
  if (kernel::Shutdown::requested()) ::_exit(0);
  const int savedErrno = errno;
  kernel::Shutdown::request();
  errno = savedErrno;
}

}  // namespace

void setupGracefulShutdown() {
  // The wake-up descriptor is created on first use; create it here, not inside the handler.
  (void)kernel::Shutdown::wakeFd();
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot install the Ctrl+C handler");
  }
}

}  // namespace qbm::app
