/*
 * Checks that Shutdown::waitFor wakes as soon as another thread calls request, and that a reset
 * clears the request.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kernel/Errors.h"
#include "kernel/Shutdown.h"

using namespace std::chrono_literals;
using qbm::kernel::Shutdown;

TEST(Shutdown, WaitEndsEarlyWhenRequestedFromAnotherThread) {
  Shutdown::resetForTesting();
  const auto start = std::chrono::steady_clock::now();
  std::thread requester([] {
    std::this_thread::sleep_for(50ms);
    Shutdown::request();
  });
  EXPECT_TRUE(Shutdown::waitFor(10s));
  requester.join();
  // The bound is far below the 10 s wait, so the wait ended on the request and not on the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THROW(Shutdown::throwIfRequested(), qbm::UserInterrupt);
  Shutdown::resetForTesting();
  // After the reset, a short wait times out and returns false.
  EXPECT_FALSE(Shutdown::waitFor(1ms));
  EXPECT_NO_THROW(Shutdown::throwIfRequested());
}
