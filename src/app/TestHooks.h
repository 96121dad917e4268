#pragma once
// Test hook for the end-to-end tests of Ctrl+C handling, active only when the environment
// variable QBM_TEST_BLOCK_UNTIL_INTERRUPT is "True": the share command then blocks in a long
// wait on the shutdown flag inside a scope whose clean-up prints "Clean-up finished" (after
// QBM_TEST_CLEANUP_DELAY_MS milliseconds, default 0). It stands in for a blocking flow until the
// real share flow blocks by itself.
//
// Thread-safety: main thread.

#include <optional>

namespace qbm::app {

// Nothing when the hook is off; otherwise runs it (it ends with qbm::UserInterrupt).
std::optional<int> runBlockingTestHook();

// With QBM_TEST_SLOW_SCAN_UNTIL_INTERRUPT=True, called right after the share's folder scan:
// prints "Scanning folder" and waits for Ctrl+C without throwing. It stands in for the scan of a
// huge folder, which does not watch the flag, so the flow after the scan must notice it.
void runSlowScanTestHook();

}  // namespace qbm::app
