#pragma once
// The process-wide shutdown flag set by the first Ctrl+C, and the wake-up that lets every
// blocking wait of the main thread end at once.
//
// Thread-safety: all functions may be called from any thread; `request` is async-signal-safe.

#include <chrono>

namespace qbm::kernel {

class Shutdown {
 public:
  // Sets the flag and wakes every waiter. Async-signal-safe (atomic store + eventfd write).
  static void request() noexcept;
  static bool requested() noexcept;
  // Throws qbm::UserInterrupt when the flag is set.
  static void throwIfRequested();
  // Sleeps up to `timeout`; returns true (early) when shutdown was requested.
  static bool waitFor(std::chrono::milliseconds timeout);
  // A descriptor that becomes readable once shutdown is requested (for poll/select loops).
  static int wakeFd() noexcept;
  // Clears the flag and drains the wake-up descriptor: the desktop calls it once a share it
  // interrupted on a worker thread has ended, so the window's next run starts afresh.
  static void clear() noexcept;
  // Tests only: clears the flag and drains the wake-up descriptor.
  static void resetForTesting() noexcept;
};

}  // namespace qbm::kernel
