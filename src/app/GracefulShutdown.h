#pragma once
// Ctrl+C handling: the first SIGINT sets the shutdown flag and wakes the main thread's blocking
// wait (which then throws qbm::UserInterrupt so every scope unwinds); a second SIGINT ends the
// process at once with status 0 and no output.
//
// Thread-safety: install once from the main thread; the handler itself only touches
// async-signal-safe state.

namespace qbm::app {

void setupGracefulShutdown();

}  // namespace qbm::app
