#include "app/TestHooks.h"

#include <chrono>
#include <thread>

#include "kernel/Environment.h"
#include "kernel/Shutdown.h"
#include "util/Console.h"

namespace qbm::app {
namespace {

// Stands for a resource whose release takes time (a tunnel given its seconds to stop).
class SlowCleanupScope {
 public:
  explicit SlowCleanupScope(std::chrono::milliseconds delay) : delay_(delay) {}
  ~SlowCleanupScope() {
    util::flushPrint("Cleaning up...");
    // Deliberately not interruptible: a second Ctrl+C must end the process from in here.
    std::this_thread::sleep_for(delay_);
    util::flushPrint("Clean-up finished");
  }
  SlowCleanupScope(const SlowCleanupScope&) = delete;
  SlowCleanupScope& operator=(const SlowCleanupScope&) = delete;

 private:
  std::chrono::milliseconds delay_;
};

}  // namespace

std::optional<int> runBlockingTestHook() {
  if (!kernel::envFlag("QBM_TEST_BLOCK_UNTIL_INTERRUPT")) return std::nullopt;
  const std::chrono::milliseconds delay(kernel::envOr("QBM_TEST_CLEANUP_DELAY_MS", 0));
  SlowCleanupScope scope(delay);
  util::flushPrint("Waiting until interrupted");
  while (!kernel::Shutdown::waitFor(std::chrono::hours(1))) {
  }
  kernel::Shutdown::throwIfRequested();
  return 0;
}

void runSlowScanTestHook() {
  if (!kernel::envFlag("QBM_TEST_SLOW_SCAN_UNTIL_INTERRUPT")) return;
  util::flushPrint("Scanning folder");
  while (!kernel::Shutdown::waitFor(std::chrono::hours(1))) {
  }
}

}  // namespace qbm::app
