/*
 * Builds a fresh temporary tree for each test and checks resolveStaticPath against it. Only files
 * under base/static are meant to resolve, and the result is a canonical path. The tree plants
 * targets that must stay out of reach: a file outside base, files inside base but outside static,
 * and symlinks from static that point out of it. SetUp creates the tree and TearDown removes it,
 * so tests do not see each other's files.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "server/StaticFiles.h"

namespace qbm::server {
namespace {

namespace fs = std::filesystem;

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name combines the run's random seed with the fixture's address, so concurrent runs do
    // not share a directory.
    root_ = fs::temp_directory_path() /
            ("qbm-static-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(root_ / "base" / "static" / "js");
    std::ofstream(root_ / "base" / "static" / "js" / "app.js") << "ok";
    std::ofstream(root_ / "secret.txt") << "secret";
    std::ofstream(root_ / "base" / "README.md") << "notes";
    fs::create_directories(root_ / "base" / "build");
    std::ofstream(root_ / "base" / "build" / "CMakeCache.txt") << "cache";
    // Three links inside static lead out of it: one to a file elsewhere in base, one to a file
    // outside base, and one to the root itself.
    fs::create_symlink(root_ / "base" / "README.md", root_ / "base" / "static" / "readme.txt");
    fs::create_symlink(root_ / "secret.txt", root_ / "base" / "static" / "link.txt");
    fs::create_symlink(root_, root_ / "base" / "static" / "up");
  }
  // remove_all deletes the symlinks themselves and does not follow them.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(StaticFilesTest, ServesFilesBelowTheBase) {
  auto hit = resolveStaticPath(root_ / "base", "/static/js/app.js");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, fs::canonical(root_ / "base" / "static" / "js" / "app.js"));
  // Dot segments, doubled slashes and an encoded dot are accepted as long as the path stays
  // inside.
  EXPECT_TRUE(resolveStaticPath(root_ / "base", "/static/./js//app%2Ejs"));
}

TEST_F(StaticFilesTest, RefusesEveryEscape) {
  // Refused cases include traversal, whether plain or percent-encoded, links pointing out of
  // static, an embedded NUL, directories, missing files, a bad escape, and base files outside
  // static.
  for (const char* attempt :
       {"/../secret.txt", "/static/../../secret.txt", "/static/%2e%2e/%2E%2E/secret.txt",
        "/static/..%2f..%2fsecret.txt", "/static/link.txt", "/static/up/secret.txt", "//etc/passwd",
        "/static/js/app.js%00.png", "/static", "/static/js/", "/missing.js", "/static/%zz",
        // The base directory outside the page's folder is not served either.
        "/README.md", "/build/CMakeCache.txt", "/static/../README.md", "/static/readme.txt",
        "/js/app.js"}) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(resolveStaticPath(root_ / "base", attempt));
  }
}

}  // namespace
}  // namespace qbm::server
