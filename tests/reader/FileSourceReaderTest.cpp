/*
 * Tests FileSourceReader: the properties it reports, its construction errors, chunked reads from
 * any offset, lazy opening, the metadata hash, integrity checks and openForSending ranges. It also
 * tests how SourceReader::build picks a reader from what the path is and how folder compression is
 * chosen. Files are created in a TempDir with the helpers from TestFolder.h.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "reader/FileSourceReader.h"
#include "reader/TestFolder.h"
#include "reader/ZipDirSourceReader.h"

namespace qbm::reader {
namespace {

using testing::drain;
using testing::TempDir;
using testing::writeFile;

TEST(FileSourceReader, PropertiesAndConstructionErrors) {
  TempDir tmp;
  writeFile(tmp.path() / "report.pdf", "abc");
  FileSourceReader reader(tmp.path() / "report.pdf");
  EXPECT_EQ(reader.contentName(), "report.pdf");
  // The content type stays generic whatever the extension.
  EXPECT_EQ(reader.contentType(), "application/octet-stream");
  EXPECT_EQ(reader.size(), 3u);
  EXPECT_TRUE(reader.supportsRange());
  EXPECT_TRUE(reader.supportsUploadResume());

  // A missing path and a directory are both refused with the same message form.
  for (const auto& bad : {tmp.path() / "missing", tmp.path()}) {
    SCOPED_TRACE(bad);
    try {
      FileSourceReader r(bad);
      FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Not a file: " + bad.string());
    }
  }
}

TEST(FileSourceReader, BlocksFromOffsets) {
  TempDir tmp;
  const std::string ten = testing::randomBytes(10, 1);
  writeFile(tmp.path() / "empty", "");
  writeFile(tmp.path() / "three", "xyz");
  writeFile(tmp.path() / "ten", ten);
  struct Case {
    const char* file;
    std::uint64_t chunk;
    std::int64_t start;
    std::vector<std::size_t> blocks;
    std::string bytes;
  };
  // A start at or past the end yields no blocks, and a negative start counts from zero. Blocks are
  // chunk-sized except the last one: 10 bytes in chunks of 4 come as 4, 4, 2, and 6 bytes from
  // offset 4 in chunks of 3 come as 3, 3.
  const Case cases[] = {
      {"empty", 4, 0, {}, ""},
      {"three", 4, 3, {}, ""},
      {"three", 4, 1, {2}, "yz"},
      {"three", 4, 99, {}, ""},
      {"three", 2, -5, {2, 1}, "xyz"},
      {"ten", 4, 0, {4, 4, 2}, ten},  // 2.5 × chunkSize
      {"ten", 3, 4, {3, 3}, ten.substr(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " chunk " + std::to_string(c.chunk) + " start " +
                 std::to_string(c.start));
    FileSourceReader reader(tmp.path() / c.file);
    auto d = drain(*reader.iterChunks(c.chunk, c.start));
    EXPECT_EQ(d.blocks, c.blocks);
    EXPECT_EQ(d.bytes, c.bytes);
  }
}

TEST(FileSourceReader, OpensLazilyAndReadsToTheCurrentEnd) {
  TempDir tmp;
  const auto path = tmp.path() / "f.bin";
  writeFile(path, "old");
  FileSourceReader reader(path);
  // iterChunks does not open the file. Opening waits until the first next().
  auto stream = reader.iterChunks(4);
  // Nothing was opened yet: a file replaced before the first block is read as it is then.
  std::filesystem::remove(path);
  writeFile(path, "replaced!");
  // Nine bytes come out although size() still says 3, because the stream reads up to the end of
  // the file as it is when read.
  EXPECT_EQ(drain(*stream).bytes, "replaced!");
  EXPECT_EQ(reader.size(), 3u);  // captured at construction

  std::filesystem::remove(path);
  auto gone = reader.iterChunks(4);
  // Once the file is gone, the first next() fails while opening.
  EXPECT_THROW(gone->next(), std::system_error);
}

TEST(FileSourceReader, MetadataHashFollowsNameSizeAndTime) {
  TempDir tmp;
  const auto a = tmp.path() / "one" / "same.txt";
  const auto b = tmp.path() / "two" / "same.txt";
  const auto c = tmp.path() / "two" / "other.txt";
  for (const auto& p : {a, b, c}) {
    writeFile(p, "content");
    // The nanosecond part is set too, because the hash changes when only the sub-microsecond time
    // changes.
    testing::setMtime(p, 1700000000, 123456789);
  }
  FileSourceReader ra(a), rb(b), rc(c);
  const auto ha = ra.getMetadataHash();
  ASSERT_TRUE(ha);
  EXPECT_EQ(ha->size(), 64u);
  // The directory is not part of the hash, only the file name, the size and the modification time.
  EXPECT_EQ(ha, rb.getMetadataHash());  // different folders, same name/size/time
  EXPECT_NE(ha, rc.getMetadataHash());  // name is hashed
  testing::setMtime(a, 1700000000, 123457000);
  EXPECT_NE(ha, ra.getMetadataHash());  // same content, other time
  std::filesystem::remove(a);
  // A file that no longer exists gives no hash rather than an error.
  EXPECT_EQ(ra.getMetadataHash(), std::nullopt);
}

TEST(FileSourceReader, ValidateIntegrity) {
  TempDir tmp;
  const auto path = tmp.path() / "f.txt";
  writeFile(path, "12345");
  testing::setMtime(path, 1700000000, 500000000);
  FileSourceReader reader(path);
  // The same instant as the setMtime call above, 1700000000 s plus 500000000 ns, as seconds in a
  // double.
  const double mtime = 1700000000.5;
  const std::string hash = *reader.getMetadataHash();
  const std::string p = path.string();
  struct Case {
    const char* name;
    std::uint64_t size;
    double mtime;
    std::optional<std::string> hash;
    std::string error;  // empty: valid
  };
  // A non-empty hash is checked instead of size and time, so a wrong size and time still pass with
  // the right hash. An empty hash counts as no hash. A difference of 1e-6 s in the time is
  // detected.
  const Case cases[] = {
      {"size and time", 5, mtime, std::nullopt, ""},
      {"empty hash falls back", 5, mtime, std::string(), ""},
      {"size differs", 6, mtime, std::nullopt, "File size changed: " + p},
      {"time differs", 5, mtime + 1e-6, std::nullopt, "File modified: " + p},
      {"hash wins over size and time", 99, 1.0, hash, ""},
      {"hash differs", 5, mtime, std::string(64, '0'), "File modified: " + p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the fourth argument failures return false. With true they throw runtime_error
    // carrying the message.
    EXPECT_EQ(reader.validateIntegrity(c.size, c.mtime, c.hash), c.error.empty());
    if (c.error.empty()) {
      EXPECT_TRUE(reader.validateIntegrity(c.size, c.mtime, c.hash, true));
    } else {
      try {
        reader.validateIntegrity(c.size, c.mtime, c.hash, true);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(reader.validateIntegrity(5, mtime, hash));
  try {
    reader.validateIntegrity(5, mtime, hash, true);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "File no longer exists: " + p);
  }
}

TEST(FileSourceReader, OpenForSendingGivesTheSameRange) {
  TempDir tmp;
  writeFile(tmp.path() / "f", "0123456789");
  FileSourceReader reader(tmp.path() / "f");
  // available is the size minus the offset. pread reads at an explicit offset, so the descriptor's
  // own file position does not matter.
  auto range = reader.openForSending(4);
  EXPECT_EQ(range.offset, 4u);
  EXPECT_EQ(range.available, 6u);
  char buf[16] = {};
  EXPECT_EQ(::pread(range.fd.get(), buf, sizeof buf, static_cast<off_t>(range.offset)), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  // A negative offset is raised to 0, and an offset past the end leaves nothing available.
  EXPECT_EQ(reader.openForSending(-1).offset, 0u);
  EXPECT_EQ(reader.openForSending(20).available, 0u);
}

TEST(SourceReaderBuild, PicksTheReaderFromThePath) {
  TempDir tmp;
  writeFile(tmp.path() / "folder" / "a.txt", "a");
  // A link to a directory is read as a folder archive named after the link, not after its target.
  std::filesystem::create_directory_symlink(tmp.path() / "folder", tmp.path() / "link");
  writeFile(tmp.path() / "plain.txt", "p");

  auto file = SourceReader::build(tmp.path() / "plain.txt");
  EXPECT_NE(dynamic_cast<FileSourceReader*>(file.get()), nullptr);

  auto linked = SourceReader::build(tmp.path() / "link");
  auto* zip = dynamic_cast<ZipDirSourceReader*>(linked.get());
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->compression(), FolderCompression::Store);
  EXPECT_EQ(zip->contentName(), "link.zip");

  ::setenv("READER_FOLDER_COMPRESSION", "deflate", 1);
  // The environment variable changes the default compression, but a compression passed in wins
  // over it. The variable is unset right after the build calls so later tests see the default.
  auto deflated = SourceReader::build(tmp.path() / "folder");
  auto explicitStore = SourceReader::build(tmp.path() / "folder", FolderCompression::Store);
  ::unsetenv("READER_FOLDER_COMPRESSION");
  EXPECT_EQ(dynamic_cast<ZipDirSourceReader&>(*deflated).compression(), FolderCompression::Deflate);
  EXPECT_EQ(dynamic_cast<ZipDirSourceReader&>(*explicitStore).compression(), FolderCompression::Store);

  // A path that does not exist is refused as an invalid argument.
  EXPECT_THROW(SourceReader::build(tmp.path() / "nothing"), std::invalid_argument);
}

}  // namespace
}  // namespace qbm::reader
