/*
 * Tests sendException. It prints a report to stdout made of the prefix and message, an action line
 * and a fixed closing block with the support address, and it logs the error. With RAISE_EXCEPTION
 * set to "True", the overload taking a caught exception rethrows it after reporting. Output is
 * captured with gtest's internal stdout capture and the log with LogCapture.
 */
#include <gtest/gtest.h>

#include "kernel/Errors.h"
#include "settings/Constants.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "util/ErrorReport.h"

namespace qbm::util {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// This trailer follows every report. It is built from settings::SUPPORT_URL so the expectation
// tracks that constant.
std::string closingLines() {
  return "\nIf you still get the same problem, please contact us at " + settings::SUPPORT_URL() +
         ".\nWe will fix the problem as soon as possible.\n\n";
}

TEST(SendException, ReportLayouts) {
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> action;
    std::string prefix;
    std::string printed;
  };
  // An empty prefix drops the ": " separator. An empty message drops the whole first line and logs
  // an "Incorrect argument" record instead. A nullopt action prints the default retry line.
  const Case cases[] = {
      {"default prefix", "disk full", std::nullopt, std::string(DEFAULT_ERROR_PREFIX),
       "Oops, something went wrong: disk full\nPlease try again or try later.\n"},
      {"own action and prefix", "no route", std::string("Check the link."), "Download failed",
       "Download failed: no route\nCheck the link.\n"},
      {"empty prefix", "just this", std::nullopt, "",
       "just this\nPlease try again or try later.\n"},
      {"empty message", "", std::nullopt, "Prefix", "Please try again or try later.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("ReportTest");
    CaptureStdout();
    sendException(kernel::getLogger("ReportTest"), c.message, c.action, c.prefix);
    EXPECT_EQ(GetCapturedStdout(), c.printed + closingLines());
    if (c.message.empty()) {
      EXPECT_NE(log.text().find("[error] Incorrect argument: errorPrefix='Prefix' e=''"),
                std::string::npos)
          << log.text();
    } else {
      EXPECT_NE(log.text().find("[error] " + c.message), std::string::npos) << log.text();
    }
  }
}

TEST(SendException, RaiseExceptionRethrowsTheHandledError) {
  const auto logger = kernel::getLogger("ReportTest");
  {
    testing::ScopedEnv env("RAISE_EXCEPTION", nullptr);
    CaptureStdout();
    EXPECT_NO_THROW({
      try {
        throw ConnectionError("refused");
      } catch (const std::exception& e) {
        sendException(logger, e);
      }
    });
    // The capture must be ended even when its output is not checked, or the next CaptureStdout
    // would fail.
    GetCapturedStdout();
  }
  {
    testing::ScopedEnv env("RAISE_EXCEPTION", "True");
    CaptureStdout();
    // EXPECT_THROW names ConnectionError, so the rethrow must keep the original dynamic type, not
    // just std::exception.
    EXPECT_THROW(
        {
          try {
            throw ConnectionError("refused");
          } catch (const std::exception& e) {
            sendException(logger, e);
          }
        },
        ConnectionError);
    // A message text is never thrown.
    EXPECT_NO_THROW(sendException(logger, "only text"));
    // The report text is present even though the error was rethrown, so printing happens before
    // the rethrow.
    const std::string printed = GetCapturedStdout();
    EXPECT_NE(printed.find("Oops, something went wrong: refused"), std::string::npos);
  }
}

}  // namespace
}  // namespace qbm::util
