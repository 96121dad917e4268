/*
 * Tests how ZipDirSourceReader behaves when a file in the folder changes after the folder was
 * scanned but before or while its data is sent. The fixture builds a small folder and keeps the
 * archive bytes read before any change as original_. It clears the reader's static cache around
 * each test and each case so that every reader scans the folder as it is at that moment. A strict
 * reader throws FolderChangedAt at the changed file's data. A lenient reader keeps the archive's
 * size and offsets and fills missing bytes with zeros.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "reader/TestFolder.h"
#include "reader/ZipDirSourceReader.h"

namespace qbm::reader {
namespace {

using testing::drain;
using testing::readAll;
using testing::TempDir;
using testing::writeFile;

// f/ with a subfolder and three files; "victim.txt" is the one changed under the stream.
class ZipChange : public ::testing::Test {
 protected:
  void SetUp() override {
    // clearCache is static, so its state is shared by every reader.
    ZipDirSourceReader::clearCache();
    folder_ = tmp_.path() / "f";
    writeFile(folder_ / "first.txt", std::string(3000, 'a'));
    writeFile(folder_ / "victim.txt", std::string(5000, 'v'));
    writeFile(folder_ / "sub" / "last.txt", std::string(2000, 'z'));
    writeFile(folder_ / "empty.txt", "");
    testing::setMtime(folder_ / "victim.txt", 1700000000);
    // Chunks of 1024 bytes are read to build original_. The cache is then cleared again so that
    // nothing from this read carries into the test.
    original_ = readAll(*std::make_unique<ZipDirSourceReader>(folder_), 1024);
    ZipDirSourceReader::clearCache();
  }
  void TearDown() override { ZipDirSourceReader::clearCache(); }

  // Finds the entry by its name in the archive, under the top folder "f/". It returns a copy and
  // throws logic_error if no such entry exists.
  IndexEntry entry(const ZipDirSourceReader& reader, const std::string& name) {
    for (const auto& e : reader.segmentIndex()->entries()) {
      if (e.arcname == "f/" + name) return e;
    }
    throw std::logic_error("no entry " + name);
  }

  TempDir tmp_;
  std::filesystem::path folder_;
  std::string original_;
};

TEST_F(ZipChange, EachChangeAbortsInStrictModeAndKeepsTheLayoutOtherwise) {
  const std::string victim = (folder_ / "victim.txt").string();
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"emptied", [](const auto& p) { std::filesystem::resize_file(p, 0); },
       "File size changed during transfer: " + victim + " (expected 5000, got 0)"},
      {"touched", [](const auto& p) { testing::setMtime(p, 1700000001); },
       "File modified during transfer: " + victim + " (mtime changed)"},
      {"deleted", [](const auto& p) { std::filesystem::remove(p); },
       "File disappeared during transfer: " + victim},
      {"unreachable",
       [](const auto& p) {
         std::filesystem::remove(p);
         std::filesystem::create_symlink(p.filename(), p);  // a link to itself: ELOOP
       },
       "Cannot access file during transfer: " + victim + ": Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipDirSourceReader::clearCache();
    // The victim is rewritten and its time restored in every case, because the previous case
    // removed it at the end of its loop.
    writeFile(folder_ / "victim.txt", std::string(5000, 'v'));
    testing::setMtime(folder_ / "victim.txt", 1700000000);

    ZipDirSourceReader strict(folder_);
    ZipDirSourceReader lenient(folder_, FolderCompression::Store, false);
    const IndexEntry& e = entry(strict, "victim.txt");
    c.change(folder_ / "victim.txt");

    // The bytes before the file's data still go out; the abort comes at its data.
    auto stream = strict.iterChunks(static_cast<std::uint64_t>(e.dataOffset));
    ASSERT_EQ(stream->next().size(), e.dataOffset);
    try {
      stream->next();
      ADD_FAILURE() << "no abort";
    } catch (const FolderChangedAt& ex) {
      EXPECT_EQ(std::string(ex.what()), c.message);
      EXPECT_EQ(ex.filePath(), victim);
    }
    // After one abort the stream keeps throwing instead of going on with later entries.
    EXPECT_THROW(stream->next(), FolderChangedException);  // no data after an abort

    // The odd chunk size makes blocks straddle entry boundaries, which checks that the layout
    // after the victim is unchanged.
    const std::string out = readAll(lenient, 777);
    ASSERT_EQ(out.size(), original_.size());
    EXPECT_EQ(out.substr(0, e.dataOffset), original_.substr(0, e.dataOffset));
    const auto& last = entry(lenient, "sub/last.txt");
    EXPECT_EQ(out.substr(last.dataOffset, last.dataLength), std::string(2000, 'z'));
    const std::string data = out.substr(e.dataOffset, e.dataLength);
    if (std::string(c.name) == "touched") {
      EXPECT_EQ(data, std::string(5000, 'v'));  // logged only; the bytes are the file's
    } else {
      EXPECT_EQ(data, std::string(5000, '\0'));  // missing bytes become zeros
    }
    std::filesystem::remove(folder_ / "victim.txt");
  }
}

TEST_F(ZipChange, FileGrowingWhileSentIsCutAtItsScannedSize) {
  ZipDirSourceReader reader(folder_);
  const IndexEntry& e = entry(reader, "victim.txt");
  auto stream = reader.iterChunks(1000);
  std::string out;
  // The loop reads until the stream is 1000 bytes into the victim's data, so the file grows while
  // it is being sent.
  while (out.size() < e.dataOffset + 1000) {
    const auto b = stream->next();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::ofstream(folder_ / "victim.txt", std::ios::app) << std::string(4000, 'G');
  out += drain(*stream).bytes;
  // The 4000 appended bytes do not appear, because the entry's length is fixed by the scan.
  EXPECT_TRUE(out == original_);
}

TEST_F(ZipChange, FileShrinkingWhileSent) {
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict);
    ZipDirSourceReader::clearCache();
    writeFile(folder_ / "victim.txt", std::string(5000, 'v'));
    testing::setMtime(folder_ / "victim.txt", 1700000000);
    ZipDirSourceReader reader(folder_, FolderCompression::Store, strict);
    const IndexEntry& e = entry(reader, "victim.txt");
    auto stream = reader.iterChunks(1000);
    std::string out;
    while (out.size() < e.dataOffset + 1000) {
      const auto b = stream->next();
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    ::truncate((folder_ / "victim.txt").c_str(), 2500);
    if (strict) {
      EXPECT_THROW(drain(*stream), FolderChangedException);
      continue;
    }
    out += drain(*stream).bytes;
    ASSERT_EQ(out.size(), original_.size());
    // In lenient mode the lost half is sent as 2500 zeros, so every later offset still holds.
    EXPECT_EQ(out.substr(e.dataOffset, 5000), std::string(2500, 'v') + std::string(2500, '\0'));
  }
}

TEST_F(ZipChange, EmptyFileIsNeverCheckedAndStaysEmpty) {
  ZipDirSourceReader reader(folder_);
  // The content is added after the scan. A zero-length entry is sent without being checked, so the
  // archive equals original_.
  writeFile(folder_ / "empty.txt", "now with content");
  EXPECT_TRUE(readAll(reader, 4096) == original_);
}

TEST_F(ZipChange, DeflateLogsChangesUnlessStrict) {
  ZipDirSourceReader lenient(folder_, FolderCompression::Deflate);
  ZipDirSourceReader strict(folder_, FolderCompression::Deflate, true);
  // Chunks of 1 byte let the first next() return after the scan without reading further.
  auto lenientStream = lenient.iterChunks(1);
  auto strictStream = strict.iterChunks(1);
  // Deflate scans afresh at the first block; the change must come after that scan.
  ASSERT_FALSE(lenientStream->next().empty());
  ASSERT_FALSE(strictStream->next().empty());
  testing::setMtime(folder_ / "sub" / "last.txt", 1);
  EXPECT_NO_THROW(drain(*lenientStream));
  EXPECT_THROW(drain(*strictStream), FolderChangedException);
}

}  // namespace
}  // namespace qbm::reader
