// The library app_tests open through lazy stubs: functions whose arguments use every way the
// calling convention passes them (six integer registers, the stack, vector registers, %al for a
// variadic call, a large result returned through a hidden pointer).
#include <cstdarg>
#include <cstdio>

#include "LazyTestModule.h"

#define QBM_EXPORT extern "C" __attribute__((visibility("default")))

QBM_EXPORT long lazy_test_weighted_sum(long a, long b, long c, long d, long e, long f, long g,
                                       long h) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

QBM_EXPORT double lazy_test_mixed(double x, int n, double y, float z) { return x * n - y / z; }

QBM_EXPORT int lazy_test_format(char* out, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(out, static_cast<size_t>(size), format, args);
  va_end(args);
  return written;
}

QBM_EXPORT LazyTestBig lazy_test_big(int seed) {
  LazyTestBig big{};
  for (int i = 0; i < 16; ++i) big.values[i] = seed * i;
  return big;
}

QBM_EXPORT int lazy_test_identity(int value) { return value; }
