/*
 * Tests for the folder-to-ZIP reader in store mode and for its format helpers. Most tests build a
 * small folder on disk, wrap it in a ZipDirSourceReader and compare the streamed bytes or the
 * segment index against values worked out by hand. Scans are cached per folder path for the whole
 * process, so every fixture test clears the cache before and after it runs. Some tests clear the
 * cache in the middle on purpose, to force a fresh scan whose CRCs are not yet known. Deflate mode
 * is checked only for the properties and errors that set it apart from store mode.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <thread>

#include "reader/TestFolder.h"
#include "reader/ZipDirSourceReader.h"
#include "reader/ZipFormat.h"

namespace qbm::reader {
namespace {

using testing::drain;
using testing::makeMixed;
using testing::readAll;
using testing::setMtime;
using testing::TempDir;
using testing::writeFile;

constexpr std::int64_t MTIME = 1709634030;  // 2024-03-05 10:20:30 UTC

class ZipStore : public ::testing::Test {
 protected:
  // Fixing the zone to UTC keeps the DOS time and date fields derived from MTIME the same on every
  // machine. ExampleArchiveByteForByte compares those fields byte for byte.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A scan cached by an earlier test for the same path would otherwise leak into this one.
    ZipDirSourceReader::clearCache();
  }
  void TearDown() override { ZipDirSourceReader::clearCache(); }

  // f/ holding an empty folder d and the 5-byte a.txt.
  std::filesystem::path makeExample() {
    const auto f = tmp_.path() / "f";
    std::filesystem::create_directories(f / "d");
    writeFile(f / "a.txt", "hello");
    setMtime(f / "d", MTIME);
    setMtime(f / "a.txt", MTIME);
    return f;
  }

  TempDir tmp_;
};

// Turns spaced hex text into raw bytes, two digits per byte, and skips spaces between groups. For
// example "0a 1F" gives the two bytes 0x0A and 0x1F. A lone trailing digit is ignored by the loop
// bound, and a non-hex pair makes std::stoi throw.
std::string hex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST_F(ZipStore, ExampleArchiveByteForByte) {
  // Written out by hand from the record layouts: DOS time 10:20:30 = 0x528F, date 2024-03-05 =
  // 0x5865, CRC-32("hello") = 0x3610A686.
  const std::string expected =
      hex("504B0304 1400 0008 0000 8F52 6558 00000000 00000000 00000000 0400 0000") + "f/d/" +
      hex("504B0304 1400 0808 0000 8F52 6558 00000000 00000000 00000000 0700 0000") + "f/a.txt" +
      "hello" + hex("504B0708 86A61036 05000000 05000000") +
      hex("504B0102 1400 1400 0008 0000 8F52 6558 00000000 00000000 00000000 0400 0000 0000 "
          "0000 0000 10000000 00000000") +
      "f/d/" +
      hex("504B0102 1400 1400 0808 0000 8F52 6558 86A61036 05000000 05000000 0700 0000 0000 "
          "0000 0000 20000000 22000000") +
      "f/a.txt" + hex("504B0506 0000 0000 0200 0200 67000000 5C000000 0000");
  // Checks the hand-written expectation itself before any reader output is compared with it.
  ASSERT_EQ(expected.size(), 217u);

  ZipDirSourceReader reader(makeExample());
  EXPECT_EQ(reader.size(), 217u);
  EXPECT_EQ(reader.contentName(), "f.zip");
  EXPECT_EQ(reader.contentType(), "application/zip");
  EXPECT_TRUE(reader.supportsRange());
  EXPECT_TRUE(reader.supportsUploadResume());
  EXPECT_TRUE(reader.strictMode());
  EXPECT_EQ(readAll(reader, 262144), expected);

  using T = SegmentType;
  // Each segment starts where the previous one ends: 0+34=34, 34+37=71, 71+5=76, 76+16=92,
  // 92+50=142, 142+53=195, and 195+22=217, the archive size. Only the file a.txt gets FILE_DATA
  // and DESCRIPTOR segments; the folder d/ has just its headers.
  const std::vector<std::tuple<T, std::uint64_t, std::uint64_t>> table = {
      {T::LFH, 0, 34},         {T::LFH, 34, 37},         {T::FILE_DATA, 71, 5},
      {T::DESCRIPTOR, 76, 16}, {T::CENTRAL_DIR, 92, 50}, {T::CENTRAL_DIR, 142, 53},
      {T::EOCD, 195, 22}};
  const auto& segments = reader.segmentIndex()->segments();
  ASSERT_EQ(segments.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i].type, std::get<0>(table[i]));
    EXPECT_EQ(segments[i].offset, std::get<1>(table[i]));
    EXPECT_EQ(segments[i].length, std::get<2>(table[i]));
  }

  // 73: the last 3 data bytes first; 80: the descriptor from its CRC on.
  ZipDirSourceReader::clearCache();
  // After clearCache this reader must compute a.txt's CRC apart from the streamed data. Offset 73
  // lies 2 bytes into FILE_DATA (71..76), so the stream opens with the rest of "hello".
  ZipDirSourceReader fresh(tmp_.path() / "f");
  EXPECT_EQ(readAll(fresh, 4, 73), expected.substr(73));
  EXPECT_EQ(readAll(fresh, 4, 73).substr(0, 3), "llo");
  ZipDirSourceReader::clearCache();
  ZipDirSourceReader again(tmp_.path() / "f");
  EXPECT_EQ(readAll(again, 1000, 80), expected.substr(80));
  // Offsets at or past the end, including 5000, give an empty stream rather than an error.
  EXPECT_EQ(readAll(again, 1000, 217), "");
  EXPECT_EQ(readAll(again, 1000, 5000), "");

  // 80 falls in the DESCRIPTOR segment [76, 92), so its offset within the segment is 80 - 76 = 4.
  const auto loc = again.segmentIndex()->locate(80);
  EXPECT_EQ(loc.segment, again.segmentIndex()->segments().at(3));
  EXPECT_EQ(loc.segment.type, T::DESCRIPTOR);
  EXPECT_EQ(loc.offsetInSegment, 4u);
  // The descriptor's entryIndex leads back to the entry whose data it describes.
  EXPECT_EQ(again.segmentIndex()->entry(loc.segment.entryIndex.value()).arcname, "f/a.txt");
}

// A folder with nothing in it becomes a bare 22-byte end record. Reading it in chunks of 7 crosses
// chunk boundaries inside that single record.
TEST_F(ZipStore, EmptyFolderIsOneEndRecord) {
  std::filesystem::create_directory(tmp_.path() / "empty");
  ZipDirSourceReader reader(tmp_.path() / "empty");
  EXPECT_EQ(readAll(reader, 7), hex("504B0506 0000 0000 0000 0000 00000000 00000000 0000"));
  const auto& index = *reader.segmentIndex();
  ASSERT_EQ(index.segments().size(), 1u);
  EXPECT_EQ(index.locate(0).segment.type, SegmentType::EOCD);
  EXPECT_EQ(index.locate(0).segment.entryIndex, std::nullopt);
  // The valid range is [0, 22). Both the end offset and a negative one throw out_of_range with the
  // range in the message.
  for (std::int64_t bad : {22, -1}) {
    try {
      index.locate(bad);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), "Offset " + std::to_string(bad) + " out of range [0, 22)");
    }
  }
}

// Reading starts at offset 3 of the 217-byte example, leaving 214 bytes. That is four full 50-byte
// blocks and a final block of 214 - 200 = 14.
TEST_F(ZipStore, BlocksHaveExactlyChunkSizeExceptTheLast) {
  ZipDirSourceReader reader(makeExample());
  auto d = drain(*reader.iterChunks(50, 3));
  EXPECT_EQ(d.blocks, (std::vector<std::size_t>{50, 50, 50, 50, 14}));
}

TEST_F(ZipStore, ConstructionErrorsAndNames) {
  writeFile(tmp_.path() / "file", "x");
  std::filesystem::create_directories(tmp_.path() / "photos" / "sub");
  writeFile(tmp_.path() / "photos" / "sub" / "p.jpg", "jpg");
  try {
    ZipDirSourceReader r(tmp_.path() / "file");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Not a directory: " + (tmp_.path() / "file").string());
  }
  try {
    parseFolderCompression("bzip2");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid compression: bzip2");
  }
  // The trailing "sub/.." and empty component are normalised away, so both the download name and
  // every archive name take "photos" as the root.
  ZipDirSourceReader photos(tmp_.path() / "photos" / "sub" / ".." / "");
  EXPECT_EQ(photos.contentName(), "photos.zip");
  for (const auto& e : photos.segmentIndex()->entries()) {
    EXPECT_EQ(e.arcname.rfind("photos/", 0), 0u) << e.arcname;
  }
  // The filesystem root has no last component to name the archive after, so a fixed fallback name
  // is used.
  EXPECT_EQ(ZipDirSourceReader("/", FolderCompression::Deflate).contentName(), "archive.zip");
}

TEST_F(ZipStore, ScanOrderSymlinksAndNames) {
  const auto f = tmp_.path() / "f";
  writeFile(f / "z.txt", "zz");
  writeFile(f / "sub" / "inner.txt", "inner");
  std::filesystem::create_directories(f / "sub" / "deeper");
  writeFile(f / std::string("caf\xe9.txt"), "latin1");
  std::filesystem::create_symlink(f / "z.txt", f / "to-file");
  std::filesystem::create_directory_symlink(f / "sub", f / "to-dir");
  std::filesystem::create_symlink(f / "nowhere", f / "broken");
  ZipDirSourceReader reader(f);
  const std::vector<IndexEntry> entries = reader.segmentIndex()->entries();
  std::map<std::string, const IndexEntry*> byName;
  std::vector<std::string> names;
  for (const auto& e : entries) {
    byName[e.arcname] = &e;
    names.push_back(e.arcname);
  }
  // Subfolders (and links to folders) come before files; the link's target is not descended.
  ASSERT_EQ(names.size(), 8u);
  // Eight entries: sub/, to-dir/, sub/deeper/, sub/inner.txt, z.txt, the Latin-1 file, to-file and
  // broken.
  EXPECT_TRUE(byName.count("f/sub/") && byName.count("f/to-dir/") && byName.count("f/sub/deeper/"));
  EXPECT_FALSE(byName.count("f/to-dir/inner.txt"));
  const auto pos = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  // Both folder entries of f, the real one and the linked one, take the first two places.
  EXPECT_LT(pos("f/sub/"), 2);
  EXPECT_LT(pos("f/to-dir/"), 2);
  EXPECT_LT(pos("f/z.txt"), pos("f/sub/deeper/"));  // files of f before sub's subtree
  EXPECT_LT(pos("f/sub/deeper/"), pos("f/sub/inner.txt"));
  // A link to a file is archived with its target's size. A dangling link gets size 0 and no mtime.
  EXPECT_EQ(byName.at("f/to-file")->size, 2u);
  EXPECT_EQ(byName.at("f/broken")->size, 0u);
  EXPECT_FALSE(byName.at("f/broken")->mtime.has_value());
  EXPECT_TRUE(byName.count("f/caf\xc3\xa9.txt"));  // non-UTF-8 byte taken as Latin-1
  EXPECT_TRUE(byName.at("f/to-dir/")->isDir);

  // A rescan of the unchanged folder gives the same layout.
  ZipDirSourceReader::clearCache(f);
  ZipDirSourceReader again(f);
  std::vector<std::string> names2;
  for (const auto& e : again.segmentIndex()->entries()) names2.push_back(e.arcname);
  EXPECT_EQ(names, names2);
}

// Names live in one arena and disk paths are rebuilt from it: long, multi-byte and
// re-encoded (non-UTF-8) names, at several depths, must still lead to their files.
TEST_F(ZipStore, ArenaNamesLeadBackToTheirFiles) {
  // Long names are repeated at two depths so that rebuilt paths exceed a single name's length.
  const auto f = tmp_.path() / "f";
  std::string longName;  // 254 bytes of two-byte characters, then one more byte: 255
  for (int i = 0; i < 127; ++i) longName += "\xc3\xa9";
  longName += "x";
  const std::string latin1Dir = "d\xe9j\xe0";  // not UTF-8: archived as Latin-1
  const std::filesystem::path deep = f / longName / latin1Dir / longName / "\xf0\x9f\x98\x80";
  const std::vector<std::pair<std::filesystem::path, std::string>> files = {
      {deep / (longName.substr(0, 250) + ".txt"), "deepest"},
      {f / latin1Dir / ("caf\xe9-" + longName.substr(0, 200)), "latin"},
      {f / "plain.txt", "plain"},
  };
  for (const auto& [path, content] : files) {
    writeFile(path, content);
    // Confirms the filesystem kept these names as written, so any later mismatch comes from the
    // reader.
    ASSERT_EQ(testing::readFile(path), content);
  }

  ZipDirSourceReader reader(f);  // strict: a file not found at its path stops the stream
  const std::string archive = readAll(reader, 4096);
  const auto& index = *reader.segmentIndex();
  std::map<std::string, std::string> sent;  // archive name → bytes in the archive
  for (const IndexEntry& e : index.entries()) {
    SCOPED_TRACE(e.arcname);
    // Archive names are already UTF-8, and re-encoding valid UTF-8 leaves them unchanged.
    EXPECT_EQ(zip::toUtf8Name(e.arcname), e.arcname);
    EXPECT_EQ(std::filesystem::is_directory(e.path), e.isDir);
    // In store mode the bytes at dataOffset..dataOffset+dataLength are the file's content
    // unchanged.
    if (!e.isDir) sent[e.arcname] = archive.substr(e.dataOffset, e.dataLength);
  }
  ASSERT_EQ(sent.size(), files.size());
  for (const auto& [path, content] : files) {
    // The expected archive name is rebuilt independently from the disk path, using the same UTF-8
    // conversion.
    const std::string name = "f/" + zip::toUtf8Name(path.lexically_relative(f).string());
    ASSERT_TRUE(sent.count(name)) << name;
    EXPECT_EQ(sent.at(name), content);
  }
}

// A stop requested before the walk starts ends it with FolderScanStopped. A token that is never
// stopped lists as many items as scanFolder.
TEST_F(ZipStore, WalkEndsWhenAskedToStop) {
  const auto f = makeMixed(tmp_.path(), 3, 10, 100);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(listFolder(f, ScanMode::Strict, stop.get_token()), FolderScanStopped);
  EXPECT_EQ(listFolder(f, ScanMode::Strict, std::stop_source().get_token()).size(),
            scanFolder(f).size());
}

TEST(ZipFormat, DosDateTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    std::optional<double> mtime;
    std::uint16_t time, date;
  };
  // Date bits are (year since 1980 << 9) | (month << 5) | day. No mtime, zero, negative and
  // unconvertible times all give 0x0021, which is year 0, month 1, day 1 with time 0. Years
  // outside the range are clamped to 1980 or 2107, and in this table the time is 0 there. MTIME +
  // 0.9 gives the same fields as MTIME, so the fraction is dropped.
  const Case cases[] = {
      {std::nullopt, 0, 0x0021},
      {0.0, 0, 0x0021},
      {-5.0, 0, 0x0021},
      {MTIME + 0.9, 0x528F, 0x5865},
      {164073600.0, 0, (0 << 9) | (3 << 5) | 15},    // 1975-03-15 → 1980-03-15
      {7289654400.0, 0, (127 << 9) | (1 << 5) | 1},  // 2201-01-01 → 2107-01-01
      {1e300, 0, 0x0021},                            // not convertible
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtime ? std::to_string(*c.mtime) : "none");
    const auto dos = zip::dosDateTime(c.mtime);
    EXPECT_EQ(dos.time, c.time);
    EXPECT_EQ(dos.date, c.date);
  }
}

TEST(ZipFormat, NamesBecomeUtf8) {
  // When a name is not valid UTF-8, every byte of 0x80 or more is taken as a Latin-1 character and
  // becomes two UTF-8 bytes. This applies to the surrogate and overlong cases too, not only to the
  // first bad byte.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                // valid UTF-8 kept
      {"caf\xe9", "caf\xc3\xa9"},                    // Latin-1 byte
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},  // encoded surrogate is not UTF-8
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {"\xc0\xaf", "\xc3\x80\xc2\xaf"},  // overlong
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(zip::toUtf8Name(in), out);
  }
}

TEST(ZipFormat, Crc32MatchesZlib) {
  // 3 MiB of random data, checked in one call, then chained across a split at 1000 bytes. The last
  // line checks the standard CRC-32 check value for "123456789".
  const std::string data = testing::randomBytes(3 << 20, 7);
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  const uLong expected = ::crc32(0L, p, static_cast<uInt>(data.size()));
  EXPECT_EQ(zip::crc32(0, p, data.size()), expected);
  EXPECT_EQ(zip::crc32(zip::crc32(0, p, 1000), p + 1000, data.size() - 1000), expected);
  EXPECT_EQ(zip::crc32(0, reinterpret_cast<const std::uint8_t*>("123456789"), 9), 0xCBF43926u);
}

TEST_F(ZipStore, FullTransferFillsEveryCrcOnce) {
  const auto f = makeMixed(tmp_.path(), 4, 20, 100000);
  ZipDirSourceReader reader(f);
  const auto& index = *reader.segmentIndex();
  // 65536-byte blocks. Store mode learns each CRC from the data as it streams it.
  auto stream = reader.iterChunks(65536);
  // Read up to the start of the central directory: every CRC must already be known, taken from
  // the bytes as they were sent.
  std::uint64_t sent = 0;
  while (sent < index.centralDirStart()) {
    const auto block = stream->next();
    // An empty block before the central directory would mean the stream ended early.
    ASSERT_FALSE(block.empty());
    sent += block.size();
  }
  for (const auto& e : index.entries()) {
    // Folders and empty files carry no data to checksum, so only files with data are checked.
    if (!e.isDir && e.dataLength > 0) {
      ASSERT_TRUE(index.crc(e.index)) << e.arcname;
      const std::string content = testing::readFile(e.path);
      EXPECT_EQ(*index.crc(e.index), ::crc32(0L, reinterpret_cast<const Bytef*>(content.data()),
                                             static_cast<uInt>(content.size())));
    }
  }
}

TEST_F(ZipStore, ConcurrentStreamsOfOneIndexAgree) {
  const auto f = makeMixed(tmp_.path(), 5, 40, 200000);
  const std::string full = readAll(*std::make_unique<ZipDirSourceReader>(f), 262144);
  // Clearing the cache here makes the four threads race to build the same scan.
  ZipDirSourceReader::clearCache();
  std::vector<std::string> outputs(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < outputs.size(); ++t) {
    threads.emplace_back([&outputs, &f, t] {
      ZipDirSourceReader reader(f);
      // Each thread uses a different chunk size (4096, 8192, 12288, 16384) over the same shared
      // index.
      outputs[t] = readAll(reader, 4096 * (t + 1));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : outputs) {
    EXPECT_TRUE(out == full);
  }
  // All four readers share one cached scan, keyed by the folder path.
  EXPECT_EQ(ZipDirSourceReader::getCacheStats().size, 1u);
  EXPECT_EQ(ZipDirSourceReader::getCacheStats().paths.front(), f.string());
}

TEST_F(ZipStore, MetadataHashAndValidation) {
  const auto f = makeExample();
  ZipDirSourceReader reader(f);
  const std::string hash = reader.calculateMetadataHash();
  EXPECT_EQ(reader.getMetadataHash(), hash);
  EXPECT_EQ(hash.size(), 64u);
  // A matching hash, no hash and an empty hash all pass.
  EXPECT_TRUE(reader.validateIntegrity(0, 0, hash, true));
  EXPECT_TRUE(reader.validateIntegrity(0, 0, std::nullopt, true));
  EXPECT_TRUE(reader.validateIntegrity(0, 0, std::string(), true));
  // A different hash fails. With the last argument true, it throws FolderChangedAt naming the
  // folder instead of returning false.
  EXPECT_FALSE(reader.validateIntegrity(0, 0, std::string(64, 'a')));
  try {
    reader.validateIntegrity(0, 0, std::string(64, 'a'), true);
    ADD_FAILURE();
  } catch (const FolderChangedAt& e) {
    EXPECT_EQ(std::string(e.what()), "Folder contents have changed (files added/removed/modified)");
    EXPECT_EQ(e.filePath(), f.string());
  }
  // A file added later changes nothing within this process (cached scan)...
  writeFile(f / "new.txt", "new");
  // The cached scan still describes the old two-entry folder, so both the hash and the 217-byte
  // size stay the same.
  EXPECT_EQ(ZipDirSourceReader(f).calculateMetadataHash(), hash);
  EXPECT_EQ(ZipDirSourceReader(f).size(), 217u);
  // ...but a fresh scan sees it.
  ZipDirSourceReader::clearCache(f);
  EXPECT_NE(ZipDirSourceReader(f).calculateMetadataHash(), hash);
}

TEST_F(ZipStore, DeflateModeProperties) {
  const auto f = makeExample();
  ZipDirSourceReader reader(f, FolderCompression::Deflate);
  // A compressed stream's length is not known in advance, so ranges, resume and hashing are all
  // refused.
  EXPECT_EQ(reader.size(), std::nullopt);
  EXPECT_FALSE(reader.supportsRange());
  EXPECT_FALSE(reader.supportsUploadResume());
  EXPECT_FALSE(reader.strictMode());
  EXPECT_EQ(reader.getMetadataHash(), std::nullopt);
  EXPECT_TRUE(reader.validateIntegrity(1, 1, std::string(64, 'a'), true));
  // Deflate mode never scans the folder ahead, so it adds nothing to the cache.
  EXPECT_EQ(ZipDirSourceReader::getCacheStats().size, 0u);  // no disk work, no cache entry
  const std::pair<std::int64_t, const char*> errors[] = {
      {1, "Range/offset resume only supported for store mode"},
      {-1, "Negative offset not supported"}};
  for (const auto& [start, message] : errors) {
    try {
      reader.iterChunks(10, start);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  try {
    reader.calculateMetadataHash();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Metadata hash only available for store mode");
  }
  // Deflate blocks also keep the exact chunk size except for the last. The stream still opens with
  // a local header and ends with a 22-byte end record.
  const auto d = drain(*reader.iterChunks(40));
  ASSERT_FALSE(d.blocks.empty());
  for (std::size_t i = 0; i + 1 < d.blocks.size(); ++i) EXPECT_EQ(d.blocks[i], 40u);
  EXPECT_EQ(d.bytes.substr(0, 4), hex("504B0304"));
  EXPECT_EQ(d.bytes.substr(d.bytes.size() - 22, 4), hex("504B0506"));
}

}  // namespace
}  // namespace qbm::reader
