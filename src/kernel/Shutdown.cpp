/*
 * Keeps the shutdown request as an atomic flag plus an eventfd counter. request sets the flag and
 * writes to the descriptor, and waiters poll that descriptor. Clearing resets the flag and reads
 * the counter back to zero.
 */
#include "kernel/Shutdown.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "kernel/Errors.h"

namespace qbm::kernel {
namespace {

std::atomic<bool> gRequested{false};

int eventFd() noexcept {
  // Created on first use; the level stays readable once written, so every waiter wakes.
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

}  // namespace

void Shutdown::request() noexcept {
  gRequested.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(eventFd(), &one, sizeof one);
}

bool Shutdown::requested() noexcept { return gRequested.load(); }

void Shutdown::throwIfRequested() {
  if (requested()) throw UserInterrupt();
}

bool Shutdown::waitFor(std::chrono::milliseconds timeout) {
  // The flag is checked first, so a request made before the call returns at once. After poll the
  // flag decides, not poll's result, so a timeout gives false.
  if (requested()) return true;
  pollfd pfd{eventFd(), POLLIN, 0};
  ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  return requested();
}

int Shutdown::wakeFd() noexcept { return eventFd(); }

void Shutdown::clear() noexcept { resetForTesting(); }

void Shutdown::resetForTesting() noexcept {
  gRequested.store(false);
  std::uint64_t value = 0;
  // The descriptor is non-blocking, so this read returns at once when nothing was written.
  [[maybe_unused]] auto readBytes = ::read(eventFd(), &value, sizeof value);
}

}  // namespace qbm::kernel
