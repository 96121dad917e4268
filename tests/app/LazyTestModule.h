#pragma once
// What the lazy-binding test and its library share.

struct LazyTestBig {
  long values[16];
};

extern "C" {
long lazy_test_weighted_sum(long a, long b, long c, long d, long e, long f, long g, long h);
double lazy_test_mixed(double x, int n, double y, float z);
int lazy_test_format(char* out, int size, const char* format, ...);
LazyTestBig lazy_test_big(int seed);
int lazy_test_identity(int value);
// Not in the library: binding it fails.
int lazy_test_absent();
// In a library that does not exist.
int lazy_test_in_missing_library();
}
