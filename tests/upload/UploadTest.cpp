// The upload add-on's own logic: resume state (every load error and its text, the file's form
// and mode), the push plan checks, the retry wrapper and the verification wait with a scripted
// service, publishing's texts, the strategy choice and the error messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>

#include "addons/upload/BaseUpload.h"
#include "addons/upload/PullUpload.h"
#include "addons/upload/PushUpload.h"
#include "addons/upload/ResumeTracker.h"
#include "addons/upload/UploadTypes.h"
#include "kernel/Errors.h"
#include "settings/APIError.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using namespace qbm::addons::upload;
using qbm::testing::ScopedEnv;
using qbm::testing::TempDir;
using Json = nlohmann::json;

// Answers scripted replies (or throws scripted errors) and records what was asked.
class ScriptedService : public qbm::settings::APIHandler {
 public:
  // Tests the upload add-on's logic outside the chunk pipeline, mostly with ScriptedService in
  // place of the API handler. Each get, post or put logs its endpoint and params, then pops and
  // runs the next queued reply function, which may return JSON or throw. A test therefore queues
  // exactly the replies it will be asked for. Strategy pairs that service with a PullUpload whose
  // sleeper records delays instead of sleeping, so retry and polling waits can be checked
  // directly. ResumeState saves a tracker for a 1000-byte item in 400-byte chunks under a
  // temporary storage location, then damages the state or the item to check each load error.
  std::deque<std::function<Json()>> replies;
  // Every call in order, with its endpoint and its request params.
  std::vector<std::pair<std::string, Json>> asked;
  std::string getServerURL() const override { return "https://svc.localhost"; }
  Json get(const std::string& endpoint, const qbm::settings::RequestOptions& options) override {
    asked.emplace_back(endpoint, options.params);
    // Each call uses up one queued reply, so a test must queue at least as many replies as the
    // code under test makes calls.
    auto next = replies.front();
    replies.pop_front();
    // A reply function that throws makes the call itself throw, which stands in for a network or
    // API failure.
    return next();
  }
  // POST and PUT share the GET queue and log, so one queued sequence covers calls of all three
  // verbs.
  Json post(const std::string& e, const qbm::settings::RequestOptions& o) override {
    return get(e, o);
  }
  Json put(const std::string& e, const qbm::settings::RequestOptions& o) override {
    return get(e, o);
  }
};

struct Strategy {
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  std::vector<std::chrono::milliseconds> waits;
  // The same scripted service fills both handler roles, so every request lands in one queue and
  // one log.
  PullUpload upload{"SN1", false, UploadHandlers{service, service}};
  Strategy() {
    // Records each requested delay instead of sleeping, so tests finish at once and can check the
    // backoff.
    upload.setSleeper([this](std::chrono::milliseconds d) { waits.push_back(d); });
  }
};

TEST(UploadErrors, MessagesNameTheirValues) {
  // 42.25 is shown as 42.2, so the percentage has one decimal and this exact half rounds down.
  EXPECT_STREQ(PauseUploadError(42.25, 3, 8).what(),
               "Upload paused at 42.2% (3/8 chunks completed)");
  EXPECT_STREQ(ResumeNotSupportedError("PullUpload").what(),
               "Resume functionality is not supported for PullUpload");
  EXPECT_STREQ(PauseNotSupportedError().what(),
               "Pause functionality is not supported for this upload method");
  EXPECT_STREQ(E2EENotSupportedError("PullUpload").what(),
               "E2E encryption is not supported for PullUpload");
  // Only the base name of the path is shown. An empty path is shown as "file".
  EXPECT_STREQ(ResumeValidationError("gone", "/a/b/report.pdf").what(),
               "Cannot resume upload for report.pdf: gone");
  EXPECT_STREQ(ResumeValidationError("gone", "").what(), "Cannot resume upload for file: gone");
  EXPECT_STREQ(UploadParameterMismatchError("t", "1 day", "3 days").what(),
               "Resume parameter mismatch: t was '1 day' but '3 days' was requested");
  EXPECT_EQ(uploadStatusText(UploadStatus::CANCELLED_BY_CHUNK_FAILURE),
            "cancelled_by_chunk_failure");
}

TEST(Publishing, UntilAndSettingsAddress) {
  // The until value turns into a date with dashes and a time with a colon. The settings address
  // drops the query and appends /settings.
  const std::string link = "https://svc.localhost/u/abc?until=2025_03_01-18_30";
  EXPECT_EQ(storedUntilText(link), "2025-03-01 18:30");
  EXPECT_EQ(settingsAddress(link), "https://svc.localhost/u/abc/settings");
  // A link without until, or with an until that is not a date, gives no text.
  EXPECT_EQ(storedUntilText("https://svc.localhost/u/abc"), std::nullopt);
  EXPECT_EQ(storedUntilText("https://svc.localhost/u/abc?until=soon"), std::nullopt);
}

TEST(StrategyChoice, UploadMethodWinsInAnyCase) {
  {
    // UPLOAD_METHOD set to PULL picks pull even though no method is passed.
    ScopedEnv method("UPLOAD_METHOD", "PULL");
    EXPECT_EQ(createUploadStrategy("SN1", std::nullopt, false, {})->strategyName(), "PullUpload");
  }
  // Passing nullptr removes UPLOAD_METHOD. Without it push is the default and an explicit "pull"
  // picks pull.
  ScopedEnv unset("UPLOAD_METHOD", nullptr);
  EXPECT_EQ(createUploadStrategy("SN1", std::nullopt, false, {})->strategyName(), "PushUpload");
  EXPECT_EQ(createUploadStrategy("SN1", "pull", false, {})->strategyName(), "PullUpload");
  // A push strategy with encryption on offers a pull fallback that keeps the flag but refuses to
  // run, throwing E2EENotSupportedError.
  auto push = createUploadStrategy("SN1", std::nullopt, true, {});
  auto fallback = push->createFallbackStrategy();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->strategyName(), "PullUpload");
  EXPECT_TRUE(fallback->e2eeEnabled());
  EXPECT_THROW(fallback->execute(Json{{"success", true}}, "x", std::nullopt),
               E2EENotSupportedError);
}

TEST(PushPlan, RefusesRepliesThatDisagree) {
  const std::uint64_t mib = 1024 * 1024;
  struct Case {
    const char* name;
    Json reply;
    std::uint64_t size;
    std::optional<std::uint64_t> configured;
    std::optional<std::uint64_t> chunks;  // none: refused
  };
  // A 3 MiB minus one byte item in 1 MiB chunks needs 3 chunks. A reply's endpoint list or
  // totalChunks that disagrees with that count is refused, as is a zero chunkSize.
  const std::vector<Case> cases = {
      {"endpoints match",
       {{"chunkSize", mib}, {"endpoints", {"a", "b", "c"}}},
       3 * mib - 1,
       std::nullopt,
       3},
      {"too few endpoints",
       {{"chunkSize", mib}, {"endpoints", {"a", "b"}}},
       3 * mib,
       std::nullopt,
       std::nullopt},
      {"totalChunks disagrees",
       {{"chunkSize", mib}, {"totalChunks", 4}},
       3 * mib,
       std::nullopt,
       std::nullopt},
      {"chunkSize zero", {{"chunkSize", 0}}, 3 * mib, std::nullopt, std::nullopt},
      {"empty item is one chunk", {{"chunkSize", mib}, {"totalChunks", 1}}, 0, std::nullopt, 1},
      {"configured size first", {{"chunkSize", mib}, {"totalChunks", 6}}, 3 * mib, mib / 2, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chunks) {
      EXPECT_EQ(planPushUpload(c.reply, c.size, c.configured).totalChunks, *c.chunks);
    } else {
      EXPECT_THROW(planPushUpload(c.reply, c.size, c.configured), UploadOperationalException);
    }
  }
  // Zero, negative and non-numeric values are all refused.
  for (const char* bad : {"0", "-5", "many"}) {
    SCOPED_TRACE(bad);
    ScopedEnv chunk("UPLOAD_CHUNK_SIZE", bad);
    EXPECT_THROW(configuredChunkSize(), UploadOperationalException);
  }
  // The value is a byte count: 1048576 is one MiB.
  ScopedEnv chunk("UPLOAD_CHUNK_SIZE", "1048576");
  EXPECT_EQ(configuredChunkSize(), mib);
}

TEST(RetryWrapper, RetriesNetworkFailuresWithBackoff) {
  Strategy s;
  int calls = 0;
  const Json reply = s.upload._retryApiCall([&]() -> Json {
    // The first two calls fail, so two waits of 1 s and 2 s come before the third call succeeds.
    if (++calls <= 2) throw qbm::ConnectionError("connection refused");
    return {{"success", true}};
  });
  EXPECT_EQ(reply, (Json{{"success", true}}));
  EXPECT_EQ(s.waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1),
                                                             std::chrono::seconds(2)}));
  calls = 0;
  const Json refused = s.upload._retryApiCall([&]() -> Json {
    ++calls;
    // An authorisation failure is not retried. It comes back as a failure reply with an "API call
    // error: " prefix.
    throw qbm::settings::UnauthorizedError("Unauthorized operation", 401, std::nullopt);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["message"], "API call error: Unauthorized operation");
  s.waits.clear();
  // A lasting network failure makes 4 attempts with 3 waits between them, then becomes a failure
  // reply naming the count.
  const Json lost = s.upload._retryApiCall([]() -> Json { throw qbm::ConnectionError("down"); });
  EXPECT_EQ(lost["message"], "Network error after 4 attempts: down");
  EXPECT_EQ(s.waits.size(), 3u);
}

TEST(ServerReady, WaitsWhileProcessing) {
  Strategy s;
  // Nine "processing" replies come before the "ok" one. Each is followed by one wait, so there are
  // 9.
  for (int i = 0; i < 9; ++i) {
    s.service->replies.push_back([] { return Json{{"success", true}, {"status", "processing"}}; });
  }
  s.service->replies.push_back([] {
    return Json{{"success", true}, {"status", "ok"}, {"context", "c2"}};
  });
  EXPECT_TRUE(s.upload._waitForServerReady("u1", "a.txt", 5, 10, std::chrono::seconds(3)));
  EXPECT_EQ(s.waits.size(), 9u);
  // The context from the final "ok" reply is kept on the strategy.
  EXPECT_EQ(s.upload.serverContext(), "c2");
  EXPECT_EQ(s.service->asked.front().first, "upload/valid");

  Strategy failing;
  // A "fail" status ends the wait at once with false and no sleep.
  failing.service->replies.push_back([] { return Json{{"success", true}, {"status", "fail"}}; });
  EXPECT_FALSE(failing.upload._waitForServerReady("u1", "a.txt", 5, 10, std::chrono::seconds(3)));
  EXPECT_TRUE(failing.waits.empty());
}

TEST(Announcement, SendsTheFieldsAndTakesTheContext) {
  TempDir dir;
  qbm::testing::writeFile(dir.path() / "a.txt", "hello");
  Strategy s;
  s.service->replies.push_back([] { return Json{{"success", true}, {"context", "ctx1"}}; });
  const Json reply = s.upload.tell("u1", (dir.path() / "a.txt").string(), "1 day",
                                   "https://4000.t.localhost/u1", nullptr);
  EXPECT_EQ(reply["success"], true);
  const Json& asked = s.service->asked.at(0).second;
  // The size is the item's byte count ("hello" is 5), and filename is only its base name.
  EXPECT_EQ(asked["size"], 5);
  EXPECT_EQ(asked["filename"], "a.txt");
  EXPECT_EQ(asked["mode"], "pull");
  // The encryption flag is sent as the string "False", not as a JSON boolean.
  EXPECT_EQ(asked["e2ee"], "False");
  EXPECT_EQ(asked["link"], "https://4000.t.localhost/u1");
  EXPECT_EQ(s.upload.serverContext(), "ctx1");
  // A failure becomes a reply.
  s.service->replies.push_back([]() -> Json { throw qbm::ConnectionError("down"); });
  // A thrown error becomes a failure reply that carries only the error's text as its message.
  EXPECT_EQ(s.upload.tell("u1", (dir.path() / "a.txt").string(), "1 day", std::nullopt, nullptr),
            (Json{{"success", false}, {"message", "down"}}));
}

class ResumeState : public ::testing::Test {
 protected:
  TempDir dir;
  // Resume state files are written under the temporary directory, in its "resume" folder.
  ScopedEnv storage{"QBM_STORAGE_LOCATION", dir.path().c_str()};
  std::filesystem::path item = dir.path() / "item.bin";

  // A 1000-byte item, matching the size passed to every tracker here.
  void SetUp() override { qbm::testing::writeFile(item, std::string(1000, 'x')); }

  ResumeTracker saved() {
    // 1000 bytes in 400-byte chunks is 3 chunks, the last one 200 bytes, with three endpoints to
    // match.
    auto tracker = ResumeTracker::create("u1", "1 day", item.string(), 1000, 400, 3, "commit",
                                         {"e1", "e2", "e3"}, "POST", "ctx");
    tracker.save();
    return tracker;
  }
  std::string loadError() {
    // A new tracker for the same path and size reads what saved() wrote.
    ResumeTracker again(item.string(), 1000);
    try {
      again.load();
    } catch (const ResumeValidationError& e) {
      return e.what();
    }
    // A load that returns false, with no state found, also gives "loaded".
    return "loaded";
  }
};

TEST_F(ResumeState, SavesPrivatelyAndLoadsBack) {
  auto tracker = saved();
  struct stat st {};
  ASSERT_EQ(::stat(tracker.stateFile().c_str(), &st), 0);
  // The state file is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tracker.stateFile().parent_path(), dir.path() / "resume");
  const std::string text = qbm::testing::readFile(tracker.stateFile());
  // The JSON is written indented by two spaces, with uid at the top level.
  EXPECT_NE(text.find("\n  \"uid\": \"u1\""), std::string::npos);
  ResumeTracker again(item.string(), 1000);
  EXPECT_TRUE(again.load());
  EXPECT_EQ(again.data["uploadEndpoints"].size(), 3u);
  ResumeTracker none((dir.path() / "other.bin").string(), 1);
  // A path that was never saved loads nothing and does not throw.
  EXPECT_FALSE(none.load());
  const auto listed = listResumeStates(dir.path() / "resume");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].fileName, "item.bin");
  EXPECT_EQ(listed[0].totalChunks, 3u);
}

TEST_F(ResumeState, EveryLoadErrorHasItsText) {
  {
    auto tracker = saved();
    const std::string text = qbm::testing::readFile(tracker.stateFile());
    // Cutting the JSON in half must be reported as a corrupted state file.
    qbm::testing::writeFile(tracker.stateFile(), text.substr(0, text.size() / 2));
    EXPECT_TRUE(loadError().starts_with(
        "Cannot resume upload for item.bin: corrupted resume state file: "));
  }
  {
    saved();
    std::filesystem::rename(item, dir.path() / "moved");
    EXPECT_EQ(loadError(), "Cannot resume upload for item.bin: file no longer exists");
    std::filesystem::rename(dir.path() / "moved", item);
  }
  {
    saved();
    // A changed size is refused with its own reason, not as a missing file. The item is restored
    // afterwards for the next block.
    qbm::testing::writeFile(item, std::string(1001, 'x'));
    const std::string error = loadError();
    EXPECT_TRUE(error.starts_with("Cannot resume upload for item.bin: ")) << error;
    EXPECT_NE(error, "Cannot resume upload for item.bin: file no longer exists");
    qbm::testing::writeFile(item, std::string(1000, 'x'));
  }
  // Seven days plus one second has expired; seven days minus a minute still loads.
  for (const auto& [ageSeconds, expired] :
       std::vector<std::pair<double, bool>>{{7 * 86400.0 + 1, true}, {7 * 86400.0 - 60, false}}) {
    SCOPED_TRACE(ageSeconds);
    auto tracker = saved();
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // created is seconds since the epoch as a double, so moving it back ages the saved state.
    tracker.data["created"] = now - ageSeconds;
    tracker.save();
    EXPECT_EQ(loadError(), expired ? "Cannot resume upload for item.bin: resume state has expired "
                                     "(older than 7 days)"
                                   : "loaded");
  }
}

TEST_F(ResumeState, ChunkRecords) {
  auto tracker = saved();
  tracker.markDone(1, {{"etag", "a"}});
  tracker.markDone(3, {{"etag", "c"}}, Json{{"chunkIndex", 2}, {"tag", "dGFn"}});
  // Marking chunk 3 a second time adds neither a tag nor a count: 1 tag and 2 completed chunks
  // remain.
  tracker.markDone(3, {{"etag", "c"}}, Json{{"chunkIndex", 2}, {"tag", "dGFn"}});
  EXPECT_EQ(tracker.data["e2eeTags"].size(), 1u);
  EXPECT_EQ(tracker.getCompletedCount(), 2u);
  try {
    // Chunk 2 was never marked, so the responses cannot be listed and the error names that chunk.
    tracker.getUploadResponses();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Missing result for chunk 2");
  }
  // A "." path segment yields the same state file name, so differently written paths share one
  // state.
  EXPECT_EQ(ResumeTracker::stateFileName(item.string()),
            ResumeTracker::stateFileName((item.parent_path() / "." / "item.bin").string()));
  // cleanup removes the saved state file.
  tracker.cleanup();
  EXPECT_FALSE(std::filesystem::exists(tracker.stateFile()));
}

}  // namespace
