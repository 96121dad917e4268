// update() on the hot path must not allocate: this binary counts every operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "progress/Progress.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qbm::progress {
namespace {

using namespace std::chrono_literals;

TEST(ProgressHotPath, UpdatesThatAreNotDueAllocateNothing) {
  {  // the counter sees this binary's allocations
    const long before = allocations.load();
    auto* text = new std::string(100, 'x');
    delete text;
    ASSERT_GT(allocations.load() - before, 0);
  }
  SteadyClock::time_point now{std::chrono::hours(1)};
  std::FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  for (const bool bar : {false, true}) {
    SCOPED_TRACE(bar ? "bar" : "lines");
    ProgressOptions o;
    o.clock = [&now] { return now; };
    o.loggerCallback = [](std::string_view) {};
    o.useBar = bar;
    o.barStream = sink;
    o.barIsTerminal = true;
    o.barRedrawInterval = std::chrono::hours(1);
    Progress p(1ULL << 40, o);
    p.update(0, false, "HTTP fallback");  // first line / first postfix may allocate
    const long before = allocations.load();
    for (std::uint64_t n = 1; n < 2000; ++n) {
      now += 1ms;  // 2 s interval not reached within the loop
      p.update(n * 262144 + 1, false, "HTTP fallback");
    }
    EXPECT_EQ(allocations.load() - before, 0);
  }
  std::fclose(sink);
}

}  // namespace
}  // namespace qbm::progress
