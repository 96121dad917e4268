/*
 * Tests locating and loading a shared module. It checks the candidate path list and resolving an
 * entry point in a test module built next to the test binary. It also checks that error messages
 * list every path tried.
 */
#include <gtest/gtest.h>

#include <string>

#include "kernel/SharedModule.h"

namespace qbm::kernel {
namespace {

TEST(SharedModule, LooksBesideTheProgramThenInTheInstallTree) {
  // For a program in /opt/q/bin, its own directory comes first and the install tree second.
  auto candidates = sharedModuleCandidates("/opt/q/bin", "qbm-x.so");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], "/opt/q/bin/qbm-x.so");
  // The install tree's module directory: beside bin/, under lib/, named after the program.
  const std::string installed = candidates[1].string();
  EXPECT_TRUE(installed.starts_with("/opt/q/lib")) << installed;
  EXPECT_TRUE(installed.ends_with("/quillbeam/qbm-x.so")) << installed;
}

// qbm-test-module.so is built beside this test program.
TEST(SharedModule, LoadsAModuleBesideTheProgramAndFindsItsEntry) {
  // The returned address is cast to the entry's known signature; the test module's entry returns
  // 42.
  auto entry = reinterpret_cast<int (*)()>(
      loadSharedModule("qbm-test-module.so", "qbm_test_module_answer"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(), 42);
}

TEST(SharedModule, FailuresNameEveryPlaceTried) {
  struct Case {
    const char* file;
    const char* entry;
    const char* expected;
  };
  // The first case finds no file, and the second finds the file but not the symbol. Both messages
  // still mention the install-tree path.
  for (const Case& c : {Case{"qbm-no-such-module.so", "anything", "qbm-no-such-module.so:"},
                        Case{"qbm-test-module.so", "qbm_no_such_entry", "no symbol qbm_no_such_entry"}}) {
    SCOPED_TRACE(c.file);
    try {
      loadSharedModule(c.file, c.entry);
      FAIL() << "loaded";
    } catch (const SharedModuleError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
      EXPECT_NE(text.find("/quillbeam/"), std::string::npos) << text;  // the install tree too
    }
  }
}

}  // namespace
}  // namespace qbm::kernel
