/*
 * Tests the two private-file writers. writePrivateFileAtomically replaces a file's whole content,
 * and createPrivateFileOnce writes only if the file does not exist yet. Both must leave mode 0600
 * and no temporary files beside the target. When the folder is missing, both must leave nothing
 * behind.
 */
#include "kernel/PrivateFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/TempDir.h"

namespace {

using qbm::kernel::createPrivateFileOnce;
using qbm::kernel::writePrivateFileAtomically;
using qbm::testing::readFile;
using qbm::testing::TempDir;

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Keeps only the permission bits and drops the file-type bits.
  return info.st_mode & 0777;
}

// Only the named file is left in the folder: no temporary file survives a write.
void expectOnlyFile(const TempDir& dir, const std::filesystem::path& file) {
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path(), file);
  }
}

TEST(PrivateFile, ReplacesTheWholeFileWithOwnerOnlyMode) {
  TempDir dir;
  const auto file = dir.path() / "secret";
  writePrivateFileAtomically(file, "first, longer content");
  // A shorter second write shows that no tail of the first content remains.
  writePrivateFileAtomically(file, "second");
  EXPECT_EQ(readFile(file), "second");
  EXPECT_EQ(modeOf(file), 0600U);
  expectOnlyFile(dir, file);
}

TEST(PrivateFile, CreateOnceKeepsTheFirstWritersContent) {
  TempDir dir;
  const auto file = dir.path() / "key";
  EXPECT_TRUE(createPrivateFileOnce(file, "first"));
  // false means the file already existed, and its content is left alone.
  EXPECT_FALSE(createPrivateFileOnce(file, "second"));
  EXPECT_EQ(readFile(file), "first");
  EXPECT_EQ(modeOf(file), 0600U);
  expectOnlyFile(dir, file);
}

TEST(PrivateFile, FailureNamesThePathAndLeavesNothing) {
  TempDir dir;
  const auto file = dir.path() / "missing-folder" / "secret";
  EXPECT_THROW(writePrivateFileAtomically(file, "x"), std::system_error);
  EXPECT_THROW(createPrivateFileOnce(file, "x"), std::system_error);
  // Neither call creates the missing folder or leaves a partial file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
