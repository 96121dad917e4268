#include "app/LazyLibrary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "LazyTestModule.h"

// The test library through stubs, as qbm reaches OpenSSL. The first call of a group's functions
// goes through the binding thunk, so each way of passing arguments has a group of its own (all
// open the same library) and its first call is made below.
QBM_LAZY_LIBRARY(stack, QBM_LAZY_TEST_MODULE, "The test")
QBM_LAZY_FUNCTION(stack, lazy_test_weighted_sum)
QBM_LAZY_LIBRARY(vector, QBM_LAZY_TEST_MODULE, "The test")
QBM_LAZY_FUNCTION(vector, lazy_test_mixed)
QBM_LAZY_LIBRARY(variadic, QBM_LAZY_TEST_MODULE, "The test")
QBM_LAZY_FUNCTION(variadic, lazy_test_format)
QBM_LAZY_LIBRARY(memory, QBM_LAZY_TEST_MODULE, "The test")
QBM_LAZY_FUNCTION(memory, lazy_test_big)
QBM_LAZY_LIBRARY(threads, QBM_LAZY_TEST_MODULE, "The test")
QBM_LAZY_FUNCTION(threads, lazy_test_identity)

QBM_LAZY_LIBRARY(lacking, QBM_LAZY_TEST_MODULE, "The lacking test")
QBM_LAZY_FUNCTION(lacking, lazy_test_absent)
QBM_LAZY_LIBRARY(missing, "libqbm-no-such-library.so.1", "The missing test")
QBM_LAZY_FUNCTION(missing, lazy_test_in_missing_library)

namespace {

// The permissions ("rw-p") of the mapping that holds `address`, from /proc/self/maps.
std::string protectionOf(const void* address) {
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  char dash = 0;
  std::string permissions;
  std::string rest;
  while (maps >> std::hex >> begin >> dash >> end >> permissions && std::getline(maps, rest)) {
    if (begin <= where && where < end) return permissions;
  }
  return "unmapped";
}

// Every function is called twice: the first call binds its group, the second jumps straight there.
TEST(LazyLibrary, FirstAndLaterCallsPassArgumentsAndResultsUnchanged) {
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call == 0 ? "first call (binds)" : "second call (bound)");
    // Six integer registers and two stack slots.
    EXPECT_EQ(lazy_test_weighted_sum(1, 10, 100, 1000, 10000, 100000, 1000000, 10000000),
              1 + 20 + 300 + 4000 + 50000 + 600000 + 7000000 + 80000000);
    // Vector registers mixed with an integer one.
    EXPECT_DOUBLE_EQ(lazy_test_mixed(2.5, 4, 3.0, 0.5f), 2.5 * 4 - 3.0 / 0.5);
    // Variadic: %al carries the number of vector registers used.
    char out[64];
    EXPECT_EQ(lazy_test_format(out, sizeof out, "%d %.2f %s %ld", 7, 3.25, "x", 99L), 11);
    EXPECT_STREQ(out, "7 3.25 x 99");
    // A result too large for registers, returned through a hidden pointer.
    const LazyTestBig big = lazy_test_big(3 + call);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(big.values[i], (3 + call) * i) << i;
  }
  for (void* const* slots : {qbm_lazy_slots_stack, qbm_lazy_slots_vector, qbm_lazy_slots_variadic,
                             qbm_lazy_slots_memory}) {
    EXPECT_EQ(protectionOf(slots), "r--p");
  }
}

TEST(LazyLibrary, ThreadsMakingTheFirstCallTogetherEachGetTheirResultAndTheSlotsEndReadOnly) {
  EXPECT_EQ(protectionOf(qbm_lazy_slots_threads), "rw-p");  // not bound yet
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<int> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = lazy_test_identity(i * 11);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], i * 11) << i;
  EXPECT_EQ(protectionOf(qbm_lazy_slots_threads), "r--p");  // bound, as full RELRO would leave it
}

TEST(LazyLibraryDeathTest, ALibraryThatDoesNotLoadEndsTheProgramNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lazy_test_in_missing_library(), testing::ExitedWithCode(1),
              "^qbm: The missing test needs libqbm-no-such-library\\.so\\.1, which could not be "
              "loaded \\(.*libqbm-no-such-library\\.so\\.1.*\\)");
}

TEST(LazyLibraryDeathTest, AFunctionTheLibraryLacksEndsTheProgramNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lazy_test_absent(), testing::ExitedWithCode(1),
              "^qbm: The lacking test needs lazy_test_absent from .*qbm-lazy-test-module\\.so, which "
              "does not have it");
}

}  // namespace
