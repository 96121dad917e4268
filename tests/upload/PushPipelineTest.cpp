// The push pipeline: its sizing rules (chunk size table and clamps, concurrency from memory and
// the in-flight budget, time limit, texts, checksum, file name encoding), and whole runs against
// a loopback service that fails chunks on purpose: 502 answers, a connection reset while the
// reply is awaited, a wrong checksum echoed, a chunk that never succeeds, a pause, a resume that
// skips recorded chunks, and an item that shrinks while it is read.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>

#include "addons/api/UploadAPIHandler.h"
#include "addons/upload/PushPipeline.h"
#include "addons/upload/PushSettings.h"
#include "addons/upload/PushUpload.h"
#include "addons/upload/ResumeTracker.h"
#include "e2ee/UploadStreamEncryptor.h"
#include "kernel/Errors.h"
#include "support/LoopbackHttpServer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using namespace qbm::addons::upload;
using qbm::testing::LoopbackHttpServer;
using qbm::testing::ReceivedRequest;
using qbm::testing::ScopedEnv;
using qbm::testing::TempDir;
using Json = nlohmann::json;

// Checks the push pipeline in two ways: table cases for the pure sizing and text functions, and
// whole runs of runPushPipeline against ChunkService on a loopback server. Each PushRun test
// writes a 4500-byte item cut into five 1000-byte chunks and builds a PushJob that sends to the
// service through an UploadAPIHandler. The job's retry wait only records the delay and never
// sleeps. ChunkService logs each request under its mutex and reads its faults map, keyed by chunk
// index, to choose a 502, a reset, a wrong echoed checksum or a normal answer. Tests that loop
// over cases must reset tracker, waits and the service's chunks before each job() call, because
// job() builds the tracker only once.
constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;

// The expected sizes step up with the item size. 2 GiB still gets 8 MiB and one byte more gets 16
// MiB, so each bound belongs to the lower tier.
TEST(PushSizing, ChunkSizeTableAndClamps) {
  // Bounds of 6 to 12 MB, used by the last two cases: the table's 4 MiB is raised to 6 MiB and its
  // 64 MiB is lowered to 12 MiB.
  PushSettings narrow;
  narrow.minChunkSizeMB = 6;
  narrow.maxChunkSizeMB = 12;
  struct Case {
    const char* name;
    std::uint64_t size;
    PushSettings settings;
    std::uint64_t chunk;
  };
  // An item smaller than its table entry gets one chunk of exactly its own size, not 4 MiB, as the
  // 300 KiB case shows.
  const std::vector<Case> cases = {
      {"10 MiB", 10 * MiB, {}, 4 * MiB},
      {"300 KiB is one chunk of its size", 300 * 1024, {}, 300 * 1024},
      {"500 MiB", 500 * MiB, {}, 4 * MiB},
      {"1 GiB", GiB, {}, 8 * MiB},
      {"2 GiB", 2 * GiB, {}, 8 * MiB},
      {"just above 2 GiB", 2 * GiB + 1, {}, 16 * MiB},
      {"100 GiB", 100 * GiB, {}, 64 * MiB},
      {"600 GiB", 600 * GiB, {}, 256 * MiB},
      {"raised to the minimum", 10 * MiB, narrow, 6 * MiB},
      {"lowered to the maximum", 100 * GiB, narrow, 12 * MiB},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure inside this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calculateOptimalChunkSize(c.size, c.settings), c.chunk);
  }
  // The service's chunk size is clamped too, the configured one is taken as it is.
  EXPECT_EQ(planPushUpload({{"chunkSize", GiB}}, 3 * GiB, std::nullopt, {}).chunkSize, 256 * MiB);
  // A 1000-byte size from the service is raised to 1 MiB. Together with the line above, the
  // service's value is bounded on both sides.
  EXPECT_EQ(planPushUpload({{"chunkSize", 1000}}, 3 * MiB, std::nullopt, {}).chunkSize, MiB);
  // The reply has no chunkSize, so the size table decides: 10 MiB gives 4 MiB chunks and a ceiling
  // of 10/4, which is 3 chunks. Each chunk goes to the default "upload" endpoint because the reply
  // lists none.
  const PushPlan table = planPushUpload({{"success", true}}, 10 * MiB, std::nullopt, {});
  EXPECT_EQ(table.chunkSize, 4 * MiB);
  EXPECT_EQ(table.totalChunks, 3u);
  EXPECT_EQ(table.endpoints, std::vector<std::string>(3, "upload"));
}

// Each case fixes the item size, the chunk size and the free memory, then checks both the worker
// count and whether the in-flight budget cut it down.
TEST(PushSizing, ConcurrencyFromMemoryAndBudget) {
  PushSettings fixed;
  fixed.concurrency = 5;
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t chunk;
    std::optional<std::uint64_t> memory;
    PushSettings settings;
    std::int64_t workers;
    bool budgetLimited;
  };
  // A 10 MiB item in 4 MiB chunks has only 3 chunks, so workers stop at 3 even with 16 GiB free.
  // With many chunks and plenty of memory the count reaches 8.
  const std::vector<Case> cases = {
      {"limited by the chunk count", 10 * MiB, 4 * MiB, 16 * GiB, {}, 3, false},
      {"many chunks, much memory", 4 * GiB, 4 * MiB, 16 * GiB, {}, 8, false},
      {"256 MiB chunks, 1 GiB free: memory gives 2, budget 1", 4 * GiB, 256 * MiB, GiB, {}, 1,
       true},
      {"little memory: the minimum", 4 * GiB, 8 * MiB, 20 * MiB, {}, 2, false},
      {"memory unknown: the fallback", 4 * GiB, 8 * MiB, std::nullopt, {}, 4, false},
      {"UPLOAD_CONCURRENCY replaces the rule", 4 * GiB, 256 * MiB, GiB, fixed, 5, true},
  };
  // The fixed concurrency case still reports budgetLimited. The flag carries the budget's verdict
  // even when the configured count replaces the memory rule.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Concurrency got = pipelineConcurrency(c.size, c.chunk, c.memory, c.settings);
    EXPECT_EQ(got.workers, c.workers);
    EXPECT_EQ(got.budgetLimited, c.budgetLimited);
  }
  // With 256 MiB chunks and 1 GiB free, memory allows 2 workers. A zero chunk size does not fail
  // and gives 8.
  EXPECT_EQ(adjustConcurrencyForMemory(256 * MiB, GiB, {}), 2);
  EXPECT_EQ(adjustConcurrencyForMemory(0, GiB, {}), 8);
  ASSERT_TRUE(availableMemory().has_value());  // Linux always reports MemAvailable
}

TEST(PushSizing, SettingsTextsAndEncodings) {
  {
    // The block limits these environment values to the one fromEnvironment call below.
    ScopedEnv retries("UPLOAD_DEFAULT_MAX_RETRIES_PER_CHUNK", "7");
    ScopedEnv ratio("UPLOAD_MEMORY_USAGE_RATIO", "0.25");
    ScopedEnv unreadable("UPLOAD_DEFAULT_QUEUE_SIZE", "lots");
    ScopedEnv zero("UPLOAD_CONCURRENCY", "0");
    const PushSettings s = PushSettings::fromEnvironment();
    EXPECT_EQ(s.maxRetriesPerChunk, 7);
    EXPECT_DOUBLE_EQ(s.memoryUsageRatio, 0.25);
    // "lots" cannot be read as a number, so the queue size keeps 3.
    EXPECT_EQ(s.queueSize, 3);
    // UPLOAD_CONCURRENCY of 0 leaves concurrency empty rather than asking for zero workers, so the
    // memory rule stays in charge.
    EXPECT_FALSE(s.concurrency.has_value());
  }
  // Below 1 GiB the texts are generic. Larger items name their size in GB with one decimal: 12 GiB
  // plus 300 MiB is 12.29, shown as 12.3.
  EXPECT_EQ(uploadMessages(GiB / 2), std::make_pair(std::string("Starting upload..."),
                                                    std::string("Uploading...")));
  EXPECT_EQ(uploadMessages(GiB + GiB / 2).first, "Preparing your 1.5 GB file...");
  EXPECT_EQ(uploadMessages(GiB + GiB / 2).second,
            "Initializing transfer... Progress will be shown momentarily.");
  EXPECT_EQ(uploadMessages(12 * GiB + 300 * MiB).first,
            "Processing 12.3 GB file. The transfer will be handled in chunks for stability and "
            "speed.");
  EXPECT_EQ(uploadMessages(12 * GiB).second,
            "Reading initial data chunks and starting concurrent uploads...");
  // 10 MiB gives 300 s and 100 MiB gives 3000 s, so the limit is 30 s per MiB plus a fixed five
  // minutes.
  EXPECT_EQ(pipelineTimeLimit(10 * MiB, {}), std::chrono::seconds(300 + 5 * 60));
  EXPECT_EQ(pipelineTimeLimit(100 * MiB, {}), std::chrono::seconds(3000 + 5 * 60));

  // The checksum comes back as a decimal string. An empty span gives "0".
  const std::string digits = "123456789";
  EXPECT_EQ(calculateChunkChecksum(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()),
                                             digits.size())),
            "3808858755");
  EXPECT_EQ(calculateChunkChecksum({}), "0");
  // A space becomes %20 and "/" becomes %2F. Each byte of a multi-byte UTF-8 letter is encoded on
  // its own in upper-case hex, while ~ _ - . stay as they are.
  EXPECT_EQ(encodeUploadFilename("a b.txt"), "a%20b.txt");
  EXPECT_EQ(encodeUploadFilename("dir/\xC3\xBC~_-.zip"), "dir%2F%C3%BC~_-.zip");
}

// The value of a multipart form field.
std::string formField(const std::string& body, const std::string& name) {
  // The marker ends with the blank line after the part's headers, so the value starts right after
  // it.
  const std::string marker = "name=\"" + name + "\"\r\n\r\n";
  const auto at = body.find(marker);
  // A missing field gives an empty string, which makes std::stoull throw in parseChunk.
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  // The value runs to the next CRLF. If none follows, find gives npos and substr takes the rest of
  // the body.
  return body.substr(start, body.find("\r\n", start) - start);
}

// The content of the multipart file part.
std::string filePart(const std::string& body) {
  // Locates the part whose name is "file". Its own filename attribute comes after this text on the
  // same header line.
  const auto at = body.find("name=\"file\"");
  if (at == std::string::npos) return {};
  const auto start = body.find("\r\n\r\n", at) + 4;
  // The body's first line is the opening delimiter. The content ends where a CRLF and that
  // delimiter appear again.
  const auto boundary = body.substr(0, body.find("\r\n"));
  return body.substr(start, body.find("\r\n" + boundary, start) - start);
}

// One request as the service saw it. Index, checksum and payload come from the headers for PUT or
// from the form fields otherwise.
struct SeenChunk {
  std::uint64_t index = 0;
  std::string checksum;
  std::string bytes;
  ReceivedRequest request;
};

// PUT sends the chunk as the raw body with its data in x-upload-* headers. Any other method is
// parsed as a multipart form.
SeenChunk parseChunk(const ReceivedRequest& r) {
  SeenChunk seen;
  seen.request = r;
  if (r.method == "PUT") {
    seen.index = std::stoull(r.headers.at("x-upload-chunk-index"));
    seen.checksum = r.headers.at("x-upload-checksum");
    seen.bytes = r.body;
  } else {
    seen.index = std::stoull(formField(r.body, "chunkIndex"));
    seen.checksum = formField(r.body, "checksum");
    seen.bytes = filePart(r.body);
  }
  return seen;
}

// The three ways the service can misbehave for a scripted chunk.
enum class Fault { Status502, Reset, BadSum };

// A chunk endpoint that stores what it gets and misbehaves for the scripted (index, times).
class ChunkService {
 public:
  // Registers the /chunk handler. It can run on several server threads at once, so all shared
  // state is touched only under mutex.
  ChunkService() {
    server.route("/chunk", [this](const ReceivedRequest& r, int fd, const std::atomic<bool>&) {
      const SeenChunk seen = parseChunk(r);
      std::optional<Fault> fault;
      {
        std::lock_guard lock(mutex);
        chunks.push_back(seen);
        auto it = faults.find(seen.index);
        // A count of 0 means the fault is used up. A negative count is never decremented, so that
        // chunk fails on every request.
        if (it != faults.end() && it->second.second != 0) {
          fault = it->second.first;
          if (it->second.second > 0) --it->second.second;
        }
      }
      // Answers 502 with an HTML body instead of the JSON that success sends.
      if (fault == Fault::Status502) {
        LoopbackHttpServer::respond(fd, 502, "<html>bad gateway</html>");
      } else if (fault == Fault::Reset) {
        const linger abort{1, 0};  // closing now sends a reset instead of a reply
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      } else {
        // BadSum still answers 200 but echoes "12345", so the echoed checksum differs from the one
        // the pipeline sent.
        const std::string sum = fault == Fault::BadSum ? std::string("12345") : seen.checksum;
        LoopbackHttpServer::respond(
            fd, 200,
            Json{{"success", true}, {"checksum", sum}, {"chunk", seen.index}}.dump(),
            "Content-Type: application/json\r\n");
      }
    });
  }

  // Returns a copy taken under the lock, so tests can read it while workers are still sending.
  std::vector<SeenChunk> received() {
    std::lock_guard lock(mutex);
    return chunks;
  }

  LoopbackHttpServer server;
  std::mutex mutex;
  std::map<std::uint64_t, std::pair<Fault, int>> faults;  // times < 0: always
  // Every request in arrival order, retries and faulted attempts included.
  std::vector<SeenChunk> chunks;
};

class PushRun : public ::testing::Test {
 protected:
  // dir must be declared before storage and item, because both are initialised from dir.path() in
  // declaration order.
  TempDir dir;
  // Points the storage location at the temporary directory, so resume state files from
  // ResumeTracker land there.
  ScopedEnv storage{"QBM_STORAGE_LOCATION", dir.path().c_str()};
  std::filesystem::path item = dir.path() / "item.bin";
  std::string content;
  ChunkService service;
  // Each delay the pipeline asked the retry wait for, in order.
  std::vector<std::chrono::milliseconds> waits;
  PushSettings settings;
  std::unique_ptr<qbm::reader::SourceReader> reader;
  std::optional<ResumeTracker> tracker;
  // Read by job() into StallTransportSettings. It decides whether the transport itself resends
  // after a connection reset.
  bool resilient = true;

  static constexpr std::uint64_t CHUNK = 1000;

  void SetUp() override {
    // Comma-separated counters give every chunk different bytes, so a chunk sent at the wrong
    // offset fails the slice comparison.
    for (int i = 0; content.size() < 4 * CHUNK + 500; ++i) content += std::to_string(i) + ",";
    content.resize(4 * CHUNK + 500);  // 5 chunks, the last one short
    qbm::testing::writeFile(item, content);
    reader = qbm::reader::SourceReader::build(item);
    // Two workers, so chunks can reach the service out of order.
    settings.concurrency = 2;
  }

  // Ceiling division: (4500 + 999) / 1000 gives 5.
  std::uint64_t total() const { return (content.size() + CHUNK - 1) / CHUNK; }

  // The tracker is created only when absent and then reused. It keeps the chunks a previous run
  // marked done.
  PushJob job(const std::string& method = "PUT") {
    if (!tracker) {
      tracker.emplace(ResumeTracker::create("u1", "1 day", item.string(), content.size(), CHUNK,
                                            total(), "commit",
                                            std::vector<std::string>(total(), "chunk"), method,
                                            std::nullopt));
    }
    qbm::addons::api::StallTransportSettings stall;
    stall.resilient = resilient;
    PushJob j;
    j.reader = reader.get();
    j.uid = "u1";
    j.retention = "1 day";
    j.serialNumber = "SN1";
    j.fileName = "a b.bin";
    j.fileSize = content.size();
    j.chunkSize = CHUNK;
    j.totalChunks = total();
    j.endpoints.assign(total(), "chunk");
    j.method = method;
    // The job holds a raw pointer into the fixture's tracker, so it must not be used after the
    // fixture is gone.
    j.tracker = &*tracker;
    j.transport = std::make_shared<qbm::addons::api::UploadAPIHandler>(
        CHUNK, std::nullopt, service.server.url(""), stall);
    // Records the delay and returns false without sleeping, so a retry runs at once.
    j.retryWait = [this](std::chrono::milliseconds d) {
      waits.push_back(d);
      return false;
    };
    // A fixed 1 GiB keeps the run independent of the host's memory.
    j.memory = [] { return std::optional<std::uint64_t>(GiB); };
    return j;
  }

  // Chunk indices start at 1. Index 5 yields only the last 500 bytes because substr stops at the
  // end.
  std::string slice(std::uint64_t index) const { return content.substr((index - 1) * CHUNK, CHUNK); }
};

TEST_F(PushRun, BothRequestFormsCarryTheChunkAndItsFields) {
  for (const std::string method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    // Each form starts with a new tracker and an empty log, or the second run would find every
    // chunk already done.
    tracker.reset();
    service.chunks.clear();
    testing::internal::CaptureStdout();
    const PipelineOutcome outcome = runPushPipeline(job(method), settings);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.status, UploadStatus::SUCCESS);
    EXPECT_NE(out.find("Progress: 5/5 chunks."), std::string::npos) << out;
    const auto got = service.received();
    ASSERT_EQ(got.size(), total());
    for (const auto& seen : got) {
      EXPECT_EQ(seen.request.method, method);
      EXPECT_EQ(seen.bytes, slice(seen.index));
      // Recomputes the checksum from the bytes that arrived, which ties the sent value to the
      // payload and not only to the slice.
      EXPECT_EQ(seen.checksum,
                calculateChunkChecksum(std::span(
                    reinterpret_cast<const std::uint8_t*>(seen.bytes.data()), seen.bytes.size())));
      if (method == "PUT") {
        // PUT carries the percent-encoded name in a header, while POST below sends the name raw as
        // a form field.
        EXPECT_EQ(seen.request.headers.at("x-upload-filename"), "a%20b.bin");
        EXPECT_EQ(seen.request.headers.at("x-upload-size"), std::to_string(content.size()));
        EXPECT_EQ(seen.request.headers.at("x-upload-total-chunks"), "5");
        EXPECT_EQ(seen.request.headers.at("content-type"), "application/octet-stream");
      } else {
        EXPECT_EQ(formField(seen.request.body, "filename"), "a b.bin");
        EXPECT_EQ(formField(seen.request.body, "uid"), "u1");
        EXPECT_EQ(formField(seen.request.body, "t"), "1 day");
        EXPECT_EQ(formField(seen.request.body, "serialNumber"), "SN1");
        // In the POST form the file part's filename is the chunk index, not the item's name.
        EXPECT_NE(seen.request.body.find("filename=\"" + std::to_string(seen.index) + "\""),
                  std::string::npos);
      }
    }
    // A finished run has marked every chunk and kept one response per chunk.
    EXPECT_EQ(tracker->getCompletedCount(), total());
    EXPECT_EQ(tracker->getUploadResponses().size(), total());
  }
}

TEST_F(PushRun, FailedAttemptsAreRetriedWithTheirTexts) {
  struct Case {
    const char* name;
    Fault fault;
    int times;
    bool resilient;
    std::vector<std::string> texts;
    std::size_t requestsForChunk;
    std::size_t waits;
  };
  // With the default of 5 attempts, four 502s leave the fifth attempt to succeed after four waits.
  // A reset under the resilient transport is resent inside the same attempt, so there is no
  // failure text and no wait. A reset without it counts as a failed attempt.
  const std::vector<Case> cases = {
      {"502 four times, then accepted",
       Fault::Status502,
       4,
       true,
       {"Chunk #2 attempt 1 failed: HTTP error 502 for chunk 2 after",
        "Retrying chunk #2 (attempt 2/5) in", "Chunk #2 attempt 4 failed: HTTP error 502",
        "Retrying chunk #2 (attempt 5/5) in"},
       5,
       4},
      {"reset while the reply is awaited: the transport sends once more",
       Fault::Reset,
       1,
       true,
       {},
       2,
       0},
      {"reset without the resilient transport: a failed attempt",
       Fault::Reset,
       1,
       false,
       {"Chunk #2 attempt 1 failed: Connection error for chunk 2 after",
        "Retrying chunk #2 (attempt 2/5) in"},
       2,
       1},
      {"wrong checksum echoed",
       Fault::BadSum,
       1,
       true,
       {"Chunk #2 attempt 1 failed: Checksum mismatch for chunk 2",
        "Retrying chunk #2 (attempt 2/5) in"},
       2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.reset();
    waits.clear();
    service.chunks.clear();
    // Only chunk 2 misbehaves. The other four must each arrive once and succeed.
    service.faults = {{2, {c.fault, c.times}}};
    // Set before job(), which copies it into the transport settings.
    resilient = c.resilient;
    testing::internal::CaptureStdout();
    const PipelineOutcome outcome = runPushPipeline(job(), settings);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.status, UploadStatus::SUCCESS);
    for (const auto& text : c.texts) {
      EXPECT_NE(out.find(text), std::string::npos) << text << out;
    }
    // Cases without texts must not print any failure at all.
    if (c.texts.empty()) {
      EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    }
    const auto got = service.received();
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const SeenChunk& s) { return s.index == 2; }),
              static_cast<std::ptrdiff_t>(c.requestsForChunk));
    ASSERT_EQ(waits.size(), c.waits);
    // About 1, 2, 4, 8 seconds: the doubling delay plus at most half a second either way.
    for (std::size_t n = 0; n < waits.size(); ++n) {
      // n starts at 0, so the first wait is near 1000 ms and the fourth near 8000 ms.
      const auto base = std::chrono::milliseconds(1000 << n);
      EXPECT_GE(waits[n], base - std::chrono::milliseconds(500));
      EXPECT_LE(waits[n], base + std::chrono::milliseconds(500));
    }
    EXPECT_EQ(tracker->getCompletedCount(), total());
  }
}

TEST_F(PushRun, AChunkThatNeverSucceedsCancelsTheRun) {
  // Two attempts in all, as the texts below show: attempt 2 is FINAL and the run cancels "after 2
  // attempts".
  settings.maxRetriesPerChunk = 2;
  // One worker sends the chunks in order, so chunks 1 and 2 are done before chunk 3 fails for
  // good.
  settings.concurrency = 1;
  // A count of -1 makes every request for chunk 3 fail.
  service.faults = {{3, {Fault::Status502, -1}}};
  testing::internal::CaptureStdout();
  const PipelineOutcome outcome = runPushPipeline(job(), settings);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.status, UploadStatus::CANCELLED_BY_CHUNK_FAILURE);
  EXPECT_NE(out.find("Chunk #3 attempt 2 failed (FINAL): HTTP error 502 for chunk 3"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Upload cancelled due to chunk 3 failure: Chunk #3 FAILED PERMANENTLY after 2 "
                     "attempts. Last error: HTTP error 502 for chunk 3"),
            std::string::npos)
      << out;
  EXPECT_TRUE(tracker->isDone(1));
  EXPECT_TRUE(tracker->isDone(2));
  EXPECT_FALSE(tracker->isDone(3));
  // Chunk 5 is never recorded, because the run stops at chunk 3.
  EXPECT_FALSE(tracker->isDone(5));
}

TEST_F(PushRun, PauseStopsAtThePercentage) {
  settings.concurrency = 1;
  PushJob paused = job();
  // 40% of 5 chunks is 2, the count named in the error text.
  paused.pausePercentage = 40;
  testing::internal::CaptureStdout();
  try {
    // A pause ends the run by throwing PauseUploadError, not by returning an outcome.
    runPushPipeline(paused, settings);
    ADD_FAILURE() << "no pause";
  } catch (const PauseUploadError& e) {
    EXPECT_STREQ(e.what(), "Upload paused at 40.0% (2/5 chunks completed)");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Pause requested at 40.0%, allowing in-flight chunks to complete..."),
            std::string::npos)
      << out;
  // In-flight chunks may still finish after the pause, so the count is bounded on both sides
  // instead of being exactly 2.
  EXPECT_LT(tracker->getCompletedCount(), total());
  EXPECT_GE(tracker->getCompletedCount(), 2u);
}

TEST_F(PushRun, ResumeSendsOnlyTheChunksNotRecorded) {
  // job() runs first because it creates the tracker that markDone writes to.
  PushJob first = job();
  for (const std::uint64_t done : {1, 2, 4}) tracker->markDone(done, {{"success", true}});
  testing::internal::CaptureStdout();
  const PipelineOutcome outcome = runPushPipeline(first, settings);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.status, UploadStatus::SUCCESS);
  auto got = service.received();
  // Two workers may deliver chunks 3 and 5 in either order, so the log is sorted before it is
  // checked.
  std::sort(got.begin(), got.end(),
            [](const SeenChunk& a, const SeenChunk& b) { return a.index < b.index; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].index, 3u);
  EXPECT_EQ(got[0].bytes, slice(3));
  EXPECT_EQ(got[1].index, 5u);
  EXPECT_EQ(got[1].bytes, slice(5));
  EXPECT_EQ(tracker->getCompletedCount(), total());
}

TEST_F(PushRun, EncryptedChunksAreSealedOnceAndRecordTheirTags) {
  const qbm::e2ee::Bytes key(32, 7);
  const qbm::e2ee::Bytes nonceBase(12, 9);
  qbm::e2ee::UploadStreamEncryptor encryptor(key, nonceBase, "a b.bin", content.size(), CHUNK);
  // Chunk 2 fails twice, so it is sent three times.
  service.faults = {{2, {Fault::Status502, 2}}};
  PushJob sealed = job();
  sealed.encryptor = &encryptor;
  testing::internal::CaptureStdout();
  EXPECT_EQ(runPushPipeline(sealed, settings).status, UploadStatus::SUCCESS);
  testing::internal::GetCapturedStdout();
  std::vector<std::string> attempts;
  for (const auto& seen : service.received()) {
    if (seen.index == 2) attempts.push_back(seen.bytes);
    // The first 16 bytes of every sent chunk differ from the plaintext, so no chunk went out
    // unsealed.
    EXPECT_NE(seen.bytes.substr(0, 16), slice(seen.index).substr(0, 16));
  }
  ASSERT_EQ(attempts.size(), 3u);
  // All three attempts for chunk 2 carry identical bytes: the sealed chunk is reused on retry
  // rather than sealed again.
  EXPECT_EQ(attempts[1], attempts[0]);
  EXPECT_EQ(attempts[2], attempts[0]);
  ASSERT_TRUE(tracker->data.contains("e2eeTags"));
  // One tag per chunk is kept both in the resume state and in the encryptor.
  EXPECT_EQ(tracker->data["e2eeTags"].size(), total());
  EXPECT_EQ(encryptor.tags().size(), total());
}

TEST_F(PushRun, AnItemThatShrinksWhileReadFailsTheRun) {
  settings.concurrency = 1;
  // Longer than what the producer can hold read ahead (queue and worker), so it reads on after
  // the cut.
  content += content;
  // Doubling and cutting to 9500 bytes gives 10 chunks, more than the producer can hold read
  // ahead, so it still reads after the item is cut.
  content.resize(9 * CHUNK + 500);
  qbm::testing::writeFile(item, content);
  reader = qbm::reader::SourceReader::build(item);
  PushJob shrinking = job();
  // Chunk 1 is held back by the service until the item has lost its end.
  service.faults = {{1, {Fault::Status502, 1}}};
  shrinking.retryWait = [this](std::chrono::milliseconds) {
    // Cuts the item to 2000 bytes, two chunks, well below the 9500 the plan expects.
    std::filesystem::resize_file(item, 2 * CHUNK);
    return false;
  };
  testing::internal::CaptureStdout();
  // Any std::exception is accepted. What matters is that the run throws instead of finishing.
  EXPECT_THROW(runPushPipeline(shrinking, settings), std::exception);
  const std::string out = testing::internal::GetCapturedStdout();
  // Both the producer's error and the pipeline's overall error are printed.
  EXPECT_NE(out.find("Error in chunk producer:"), std::string::npos) << out;
  EXPECT_NE(out.find("Error during upload:"), std::string::npos) << out;
  EXPECT_LT(tracker->getCompletedCount(), total());
}

}  // namespace
