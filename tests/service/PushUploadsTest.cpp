// The pieces of push uploads that need no server: the streaming multipart reader (fed in every
// split a network may produce), the chunk sizes the service names, and the test-only fault list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/service/Multipart.h"
#include "tools/service/PushUploads.h"

namespace qbm::service {
namespace {

using namespace std::string_literals;

// Chunk sizes in the table below are written in these units.
constexpr std::int64_t kMiB = 1024 * 1024;

// Everything a MultipartReader reported for one body; ok turns false at the first refused feed.
struct Read {
  bool ok = true;
  bool complete = false;
  std::map<std::string, std::string> fields;
  std::vector<MultipartReader::FilePart> files;
  std::string content;
  std::string error;
};

// Feeds `body` in pieces of `step` bytes (0: whole).
Read readMultipart(const std::string& body, std::size_t step, std::size_t maxContent = 1 << 20) {
  Read read;
  // Every file part is recorded, but only one named "file" is accepted. Content is appended and
  // refused once it grows past maxContent, which the reader is expected to report as "refused".
  MultipartReader reader(
      "XyZ",
      [&read](const MultipartReader::FilePart& part) {
        read.files.push_back(part);
        return part.name == "file";
      },
      [&read, maxContent](std::string_view bytes) {
        read.content.append(bytes);
        return read.content.size() <= maxContent;
      });
  // A step larger than the body makes the loop feed it in one call; an empty body is never fed.
  if (step == 0) step = body.size() + 1;
  // Feeding stops at the first refusal, so fields and error reflect the reader's state at that
  // point.
  for (std::size_t at = 0; at < body.size() && read.ok; at += step) {
    read.ok = reader.feed(std::string_view(body).substr(at, step));
  }
  read.complete = reader.complete();
  read.fields = reader.fields();
  read.error = reader.error();
  return read;
}

std::string part(std::string_view headers, std::string_view content) {
  // Delimiter line, headers, blank line, content, then the CRLF that belongs to the next
  // delimiter.
  return "--XyZ\r\n" + std::string(headers) + "\r\n\r\n" + std::string(content) + "\r\n";
}

TEST(Multipart, FileAndFieldsInAnyOrderAndAnySplit) {
  // Content that holds line breaks, dashes and beginnings of the delimiter, but not a whole one.
  const std::string content =
      "a\r\n--XyA\r\n--Xy\r\n-\0b"s + std::string(3000, 'q') + "\r\n--X";
  const std::string body = "preamble\r\n" +
                           part("Content-Disposition: form-data; name=\"uid\"", "u-1") +
                           part("content-disposition: form-data; name=\"file\"; filename=\"7\"\r\n"
                                "Content-Type: application/octet-stream",
                                content) +
                           part("Content-Disposition: form-data; name=checksum", "123") +
                           "--XyZ--\r\nepilogue";
  // Steps 1 and 2 split the delimiter and its CRLF across calls; 5, 7 and 64 land at varying
  // offsets inside the partial delimiters planted in the content; 0 feeds the whole body at once.
  for (const std::size_t step : {0, 1, 2, 5, 7, 64, 1000}) {
    SCOPED_TRACE(step);
    const Read read = readMultipart(body, step);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_TRUE(read.complete);
    EXPECT_EQ(read.content, content);
    ASSERT_EQ(read.files.size(), 1u);
    EXPECT_EQ(read.files[0].fileName, "7");
    // Preamble, epilogue and the file part do not appear as fields; std::map compares by key, so
    // field order is irrelevant.
    EXPECT_EQ(read.fields, (std::map<std::string, std::string>{{"uid", "u-1"},
                                                              {"checksum", "123"}}));
  }
}

TEST(Multipart, MalformedOrOversizedBodiesAreRefused) {
  const std::string end = "--XyZ--\r\n";
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"no name", part("Content-Disposition: form-data", "x") + end, "no form-data name"},
      {"header without colon", part("Content-Disposition form-data", "x") + end, "malformed"},
      {"field too long",
       part("Content-Disposition: form-data; name=\"a\"",
            std::string(MultipartReader::kMaxFieldBytes + 1, 'a')) +
           end,
       "too long"},
      {"garbage after a boundary", "--XyZ junk\r\n", "malformed"},
      {"a file part the request refuses",
       part("Content-Disposition: form-data; name=\"other\"; filename=\"1\"", "x") + end,
       "unexpected file part"},
      {"more content than the request takes",
       part("Content-Disposition: form-data; name=\"file\"; filename=\"1\"",
            std::string(5000, 'z')) +
           end,
       "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is fed in 3-byte pieces with a 4096-byte content cap, so the 5000-byte file
    // exceeds it.
    const Read read = readMultipart(c.body, 3, 4096);
    EXPECT_FALSE(read.ok);
    EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
  }
  std::string manyFields;
  // i runs from 0 to kMaxFields inclusive, giving kMaxFields + 1 parts, one more than allowed.
  for (std::size_t i = 0; i <= MultipartReader::kMaxFields; ++i) {
    manyFields += part("Content-Disposition: form-data; name=\"f" + std::to_string(i) + "\"", "");
  }
  EXPECT_EQ(readMultipart(manyFields + end, 0).error, "too many form fields");
  // A body that stops before its closing boundary is not complete.
  const Read cut = readMultipart(part("Content-Disposition: form-data; name=\"a\"", "1"), 0);
  // A cut body is not an error by itself; only complete() tells it apart.
  EXPECT_TRUE(cut.ok);
  EXPECT_FALSE(cut.complete);
}

TEST(Multipart, BoundaryComesFromTheContentType) {
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=abc"), "abc");
  // The type matches regardless of case, parameters need no space after the semicolon, and quotes
  // around the boundary are removed.
  EXPECT_EQ(multipartBoundary("Multipart/Form-Data;charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipartBoundary("application/json; boundary=abc"), std::nullopt);
  EXPECT_EQ(multipartBoundary("multipart/form-data"), std::nullopt);
  // A 71-character boundary is refused, as is a non-multipart type even when it carries a
  // boundary.
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=" + std::string(71, 'b')),
            std::nullopt);
}

TEST(PushUploads, ChunkSizeGrowsWithTheItem) {
  const struct {
    std::int64_t size;
    std::int64_t chunk;
  } cases[] = {
      {0, 4 * kMiB},           {1, 1},
      {300 * 1024, 300 * 1024},  // a small item is one chunk of its own size
      {10 * kMiB, 4 * kMiB},   {500 * kMiB, 4 * kMiB},
      {500 * kMiB + 1, 8 * kMiB}, {2048 * kMiB, 8 * kMiB},
      {8192 * kMiB, 16 * kMiB}, {32768 * kMiB + 1, 64 * kMiB},
      {524288 * kMiB, 128 * kMiB}, {524288 * kMiB + 1, 256 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(pushChunkSize(c.size), c.chunk);
  }
}

TEST(PushUploads, FaultsAreCountedPerKindAndIndex) {
  // Each entry is kind:index:count; "502:3:2" makes the first two BadGateway takes at index 3
  // succeed and later ones fail, and other indexes never match.
  UploadFaults faults("502:3:2,reset:3:1,badsum:1:0");
  using Kind = UploadFaults::Kind;
  EXPECT_TRUE(faults.take(Kind::BadGateway, 3));
  EXPECT_FALSE(faults.take(Kind::BadGateway, 2));
  EXPECT_TRUE(faults.take(Kind::BadGateway, 3));
  EXPECT_FALSE(faults.take(Kind::BadGateway, 3));
  EXPECT_TRUE(faults.take(Kind::Reset, 3));
  EXPECT_FALSE(faults.take(Kind::Reset, 3));
  // A count of 0, as in "badsum:1:0", never fires.
  EXPECT_FALSE(faults.take(Kind::BadChecksum, 1));
  for (const char* bad : {"502:1", "drop:1:1", "502:0:1", "502:x:1", "502:1:-1"}) {
    SCOPED_TRACE(bad);
    // Refused specs: a missing count, an unknown kind, index 0, a non-numeric index, a negative
    // count.
    EXPECT_THROW(UploadFaults{bad}, std::invalid_argument);
  }
}

}  // namespace
}  // namespace qbm::service
