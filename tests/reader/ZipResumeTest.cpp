#include <gtest/gtest.h>

#include <random>

#include "reader/TestFolder.h"
#include "reader/ZipDirSourceReader.h"

namespace qbm::reader {
namespace {

using testing::makeMixed;
using testing::readAll;
using testing::TempDir;

// Joining any prefix of the archive with the stream resumed there gives the whole archive, also
// when the resumed reader starts from a fresh scan (CRCs computed apart from the data).
class ZipResume : public ::testing::Test {
 protected:
  void SetUp() override { ZipDirSourceReader::clearCache(); }
  void TearDown() override { ZipDirSourceReader::clearCache(); }
  TempDir tmp_;
};

TEST_F(ZipResume, ResumeFromEveryOffsetOfASmallFolder) {
  const auto f = makeMixed(tmp_.path(), 1, 3, 40);
  const std::string full = readAll(*std::make_unique<ZipDirSourceReader>(f), 64);
  ASSERT_EQ(full.size(), *ZipDirSourceReader(f).size());
  for (std::size_t k = 0; k <= full.size(); ++k) {
    SCOPED_TRACE(k);
    if (k % 4 == 0) {
      ZipDirSourceReader::clearCache();  // also exercises CRCs computed apart from the data
    }
    ZipDirSourceReader reader(f);
    ASSERT_EQ(full.substr(0, k) + readAll(reader, 97, static_cast<std::int64_t>(k)), full);
  }
}

TEST_F(ZipResume, ResumeFromRandomOffsetsOfALargerFolder) {
  const auto f = makeMixed(tmp_.path(), 2, 40, 80000);
  const std::string full = readAll(*std::make_unique<ZipDirSourceReader>(f), 262144);
  std::mt19937_64 gen(3);
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t k = gen() % (full.size() + 1);
    const std::uint64_t chunk = 1 + gen() % 70000;
    SCOPED_TRACE("k=" + std::to_string(k) + " chunk=" + std::to_string(chunk));
    if (i % 3 == 0) {
      ZipDirSourceReader::clearCache();
    }
    ZipDirSourceReader reader(f);
    const std::string tail = readAll(reader, chunk, static_cast<std::int64_t>(k));
    ASSERT_EQ(tail.size(), full.size() - k);
    ASSERT_TRUE(tail == full.substr(k));
  }
}

}  // namespace
}  // namespace qbm::reader
