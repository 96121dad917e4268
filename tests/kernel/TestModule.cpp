// A minimal shared module for the loader's test.
extern "C" __attribute__((visibility("default"))) int qbm_test_module_answer() { return 42; }
