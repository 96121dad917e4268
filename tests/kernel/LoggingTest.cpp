/*
 * Tests logging and error reporting. They check which log records reach the reporting endpoint and
 * in what form, and where the reporting address comes from. They also check that a bad address or
 * a missing transport leaves plain logging working. Further tests cover DSN parsing, the console
 * layout and level names, and a shutdown that must cancel a hanging post. Reporting tests post to
 * a LoopbackHttpServer and read each request back with next(). The fixture shuts the reporter down
 * before and after each test, so no reporter outlives it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

#include "kernel/ErrorReporter.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "kernel/SecretGetter.h"
#include "net/ReportTransport.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/ScopedEnvironment.h"

using qbm::kernel::ErrorReporter;
using qbm::kernel::getLogger;
using qbm::testing::LoopbackHttpServer;
using qbm::testing::ScopedEnvironment;

namespace {

// Gives each reporting test a scoped environment, a local endpoint that answers 200, and the
// network transport factory.
struct ReportingFixture : ::testing::Test {
  ScopedEnvironment env;
  LoopbackHttpServer server;
  // The program installs net's transport at start-up; so does this fixture.
  ReportingFixture() {
    server.answerOkByDefault();
    // Stops any reporter left running by an earlier test before the factory is swapped.
    ErrorReporter::instance().shutdown();
    qbm::kernel::setReportTransportFactory(qbm::net::makeReportTransport);
  }
  ~ReportingFixture() override {
    ErrorReporter::instance().shutdown();
    // Clearing the factory leaves later tests without a transport unless they install one.
    qbm::kernel::setReportTransportFactory(nullptr);
  }
  std::string dsn(const std::string& path) const {
    return "http://project-key@127.0.0.1:" + std::to_string(server.port()) + path;
  }
};

}  // namespace

TEST_F(ReportingFixture, NothingWithoutDsnThenErrorRecordsCarryTheVersion) {
  auto logger = getLogger("ReportingNoDsn");
  EXPECT_FALSE(ErrorReporter::instance().active());
  // Reporting is off at this point, so this error is never queued, not even once reporting starts.
  logger->error("logged while reporting is off");

  env.set("SENTRY_DSN", dsn("/report/7"));
  // Reinitializing by name makes the logger obtained earlier report as well; the pointer returned
  // here is not used.
  getLogger("ReportingNoDsn", qbm::PUBLIC_VERSION, /*reinitialize=*/true);
  ASSERT_TRUE(ErrorReporter::instance().active());
  logger->warn("warnings are not reported");
  logger->error("disk {} failed", "sda");

  // The first report that arrives is the ERROR logged after the DSN was set: nothing was
  // queued while reporting was off, and warnings are not sent.
  auto request = server.next();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->requestLine, "POST /report/7 HTTP/1.1");
  // The key taken from the address's userinfo travels in this header.
  EXPECT_EQ(request->headers["x-qbm-report-key"], "project-key");
  EXPECT_EQ(request->headers["content-type"], "application/json");
  const auto report = nlohmann::json::parse(request->body);
  EXPECT_EQ(report["level"], "ERROR");
  EXPECT_EQ(report["logger"], "ReportingNoDsn");
  EXPECT_EQ(report["version"], qbm::PUBLIC_VERSION);
  // The pattern spells out the version text, so it has to change whenever qbm::PUBLIC_VERSION
  // changes. The timestamp separates milliseconds with a comma.
  EXPECT_TRUE(std::regex_match(
      report["message"].get<std::string>(),
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} version\[3\.7\.5\] : disk sda failed)")))
      << report["message"];
  EXPECT_EQ(request->body.find("project-key"), std::string::npos) << "the key stays in a header";
}

TEST_F(ReportingFixture, DsnFromSecretsFileAndLoggedExceptions) {
  // A secrets file in the scoped home supplies the address when SENTRY_DSN is unset.
  ScopedEnvironment::writeFile(env.home() / ".quillbeam" / ".secret",
                               nlohmann::json({{"SENTRY_DSN", dsn("/r")}}).dump());
  auto logger = getLogger("ReportingFromFile", "1.2.3", /*reinitialize=*/true);
  ASSERT_TRUE(ErrorReporter::instance().active());
  try {
    try {
      throw std::out_of_range("index 9");
    } catch (...) {
      // Builds a two-level nested exception, so the report has to walk both levels.
      std::throw_with_nested(std::runtime_error("reading chunk failed"));
    }
  } catch (...) {
    qbm::kernel::logException(logger, "Transfer aborted", std::current_exception());
  }
  // Flushing at exit drains the queue: after shutdown the report has been delivered.
  ErrorReporter::instance().shutdown(std::chrono::seconds(30));
  auto request = server.next();
  ASSERT_TRUE(request);
  const auto report = nlohmann::json::parse(request->body);
  EXPECT_EQ(report["version"], "1.2.3");
  const auto exception = report["exception"].get<std::string>();
  // Each level appears as its type name followed by its what() text.
  EXPECT_NE(exception.find("std::runtime_error: reading chunk failed"), std::string::npos);
  EXPECT_NE(exception.find("std::out_of_range: index 9"), std::string::npos);
  // The message is the formatted log line, then a newline, then the same exception text.
  EXPECT_TRUE(report["message"].get<std::string>().ends_with("version[1.2.3] : Transfer aborted\n" +
                                                             exception));
}

TEST_F(ReportingFixture, BadDsnLeavesAPlainLogger) {
  qbm::testing::LogCapture capture("ReportingBadDsn");
  // An address with a non-http(s) scheme is rejected inside getLogger, which logs a warning
  // instead of throwing.
  env.set("SENTRY_DSN", "ftp://nowhere");
  auto logger = getLogger("ReportingBadDsn");
  EXPECT_FALSE(ErrorReporter::instance().active());
  EXPECT_TRUE(capture.contains(
      "WARNING Failed to initialize error reporting: The error-reporting address is not an "
      "http(s) URL"));
  // The logger still writes at ERROR level even though nothing is reported.
  logger->error("still usable");
  EXPECT_TRUE(capture.contains("ERROR still usable"));
}

TEST_F(ReportingFixture, NoInstalledTransportLeavesAPlainLogger) {
  // The kernel has no network code of its own: without an installed transport reporting stays
  // off instead of reaching the network some other way.
  qbm::kernel::setReportTransportFactory(nullptr);
  // Calling start directly throws. getLogger below catches the same failure and turns it into a
  // warning.
  EXPECT_THROW(ErrorReporter::instance().start(dsn("/r")), qbm::QbmError);
  qbm::testing::LogCapture capture("ReportingNoTransport");
  env.set("SENTRY_DSN", dsn("/r"));
  auto logger = getLogger("ReportingNoTransport");
  EXPECT_FALSE(ErrorReporter::instance().active());
  EXPECT_TRUE(capture.contains("WARNING Failed to initialize error reporting: No transport for "
                               "error reports is installed"));
}

TEST(ReportingDsn, Parsing) {
  struct Case {
    const char* dsn;
    std::optional<qbm::kernel::ReportEndpoint> expected;
  } cases[] = {
      {"https://abc@errors.example/42", {{"https://errors.example/42", "abc"}}},
      {"http://127.0.0.1:8080", {{"http://127.0.0.1:8080/", ""}}},
      {"http://user:pw@host:1/a/b", {{"http://host:1/a/b", "user:pw"}}},
      {"ftp://abc@host/1", std::nullopt},
      {"no scheme", std::nullopt},
      {"https://key@/1", std::nullopt},
  };
  // The key is the whole userinfo, including a colon and password. A missing path becomes '/'. A
  // missing host or a non-http(s) scheme gives nullopt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto parsed = qbm::kernel::parseDsn(c.dsn);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->url, c.expected->url);
      EXPECT_EQ(parsed->key, c.expected->key);
    }
  }
}

TEST(ConsoleLogging, SilentByDefaultThenOneLayout) {
  ScopedEnvironment env;
  // Clears any console handler and level left by earlier tests, so the default silent state is
  // what gets checked.
  qbm::kernel::resetLoggingForTesting();
  auto logger = getLogger("ConsoleTest");
  ::testing::internal::CaptureStderr();
  logger->warn("no console handler yet");
  // Before a level is configured, even WARNING stays off stderr.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  qbm::kernel::configureGlobalLogLevel(spdlog::level::info);
  // This logger is created after configuration, yet it must use the same console handler.
  auto later = getLogger("ConsoleLater");
  ::testing::internal::CaptureStderr();
  logger->debug("below the level");
  logger->info("hello {}", 1);
  later->warn("from a logger made afterwards");
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The debug line is below info and must be absent. Levels print as INFO and WARNING in square
  // brackets, followed by the logger name.
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] ConsoleTest: hello 1\n)"
                      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[WARNING\] ConsoleLater: from a )"
                      R"(logger made afterwards\n)")))
      << out;

  qbm::kernel::configureGlobalLogLevel(spdlog::level::err);
  ::testing::internal::CaptureStderr();
  // With the level raised to err, warnings are dropped again.
  logger->warn("now below the level");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Leaves logging silent for the tests that follow.
  qbm::kernel::resetLoggingForTesting();
}

TEST(ConsoleLogging, LevelNames) {
  struct Case {
    const char* text;
    std::optional<spdlog::level::level_enum> level;
  } cases[] = {{"DEBUG", spdlog::level::debug},
               {"info", spdlog::level::info},
               {"Warning", spdlog::level::warn},
               {"ERROR", spdlog::level::err},
               {"CRITICAL", spdlog::level::critical},
               {"verbose", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Matching ignores case; unknown and empty names give nullopt.
    EXPECT_EQ(qbm::kernel::parseLogLevel(c.text), c.level);
  }
  // The printed name for warn is the long form WARNING.
  EXPECT_EQ(qbm::kernel::levelName(spdlog::level::warn), "WARNING");
}

namespace {

// Holds every post until it is cancelled, like an endpoint that never answers.
class StuckTransport final : public qbm::kernel::ReportTransport {
 public:
  // Signals that a post has started, then blocks until cancel is called. It returns false, as for
  // a failed delivery, and records that it returned.
  bool post(const std::string&, const std::map<std::string, std::string>&,
            const std::string&) override {
    std::unique_lock lock(mutex_);
    started_ = true;
    changed_.notify_all();
    // The predicate covers spurious wakeups and a cancel that arrives before the wait begins.
    changed_.wait(lock, [this] { return cancelled_; });
    returned_ = true;
    return false;
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  // Lets the test wait until the reporter's thread is inside post, so shutdown meets a post in
  // progress.
  void waitUntilPosting() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  bool returned() {
    std::lock_guard lock(mutex_);
    return returned_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool cancelled_ = false;
  bool returned_ = false;
};

}  // namespace

// A post still running at the deadline is cancelled and its thread joined: nothing of the
// reporter may still be sending while the process tears down its libraries.
TEST(ErrorReporterShutdown, CancelsAStuckPostAndEndsItsThread) {
  // Ensures a fresh start; start then replaces any earlier transport.
  ErrorReporter::instance().shutdown();
  auto owned = std::make_unique<StuckTransport>();
  StuckTransport* transport = owned.get();
  // The reporter keeps the transport until its next start, so the pointer stays valid.
  ErrorReporter::instance().start("http://127.0.0.1:9/r", std::move(owned));
  ErrorReporter::instance().submit({{"message", "stuck"}});
  transport->waitUntilPosting();
  // post never returns on its own, so the only way for shutdown to finish is through cancel.
  ErrorReporter::instance().shutdown(std::chrono::milliseconds(50));
  // True means post returned before shutdown did, so no send is still running afterwards.
  EXPECT_TRUE(transport->returned());
  EXPECT_FALSE(ErrorReporter::instance().active());
}
