/*
 * Checks how mapFailure turns an exception_ptr into an exit status and a message on stdout. A user
 * interrupt gives status 0 and an exit notice. Permission refusals end silently with 1,
 * connection-type failures print "Failed to connect server", and anything else prints its what()
 * text or "Unknown error" when the value is not an exception. A second test checks that
 * RAISE_EXCEPTION does not change the status.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "app/FailureMapping.h"
#include "kernel/Errors.h"

namespace qbm::app {
namespace {

TEST(FailureMappingTest, EachKindGetsItsMessageAndStatus) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    int status;
    std::string firstLine;  // empty: nothing printed at all
  };
  // Builds a filesystem_error with the given code; its path is never checked, only the message
  // prefix.
  const auto fsError = [](std::errc code) {
    return std::make_exception_ptr(std::filesystem::filesystem_error("cannot open", "/secret/file",
                                                                     std::make_error_code(code)));
  };
  // Refused connections and broken pipes are grouped with ConnectionError. A permission_denied
  // filesystem_error is as silent as PermissionDeniedError, while any other filesystem error takes
  // the generic message.
  const Case cases[] = {
      {"interrupt", std::make_exception_ptr(UserInterrupt()), 0, ""},
      {"connection error", std::make_exception_ptr(ConnectionError("Timed out after 10 s")), 1,
       "Oops, something went wrong: Failed to connect server"},
      {"refused socket",
       std::make_exception_ptr(
           std::system_error(std::make_error_code(std::errc::connection_refused), "connect")),
       1, "Oops, something went wrong: Failed to connect server"},
      {"broken pipe",
       std::make_exception_ptr(
           std::system_error(std::make_error_code(std::errc::broken_pipe), "send")),
       1, "Oops, something went wrong: Failed to connect server"},
      {"service reply not JSON", std::make_exception_ptr(ServerReturnError("<html>")), 1,
       "Oops, something went wrong: Server return error"},
      {"permission denied", std::make_exception_ptr(PermissionDeniedError("denied")), 1, ""},
      {"file system refusal", fsError(std::errc::permission_denied), 1, ""},
      {"other file system error", fsError(std::errc::no_such_file_or_directory), 1,
       "Oops, something went wrong: "},
      {"anything else", std::make_exception_ptr(std::runtime_error("Disk full")), 1,
       "Oops, something went wrong: Disk full"},
      {"not an exception", std::make_exception_ptr(42), 1,
       "Oops, something went wrong: Unknown error"},
  };
  const auto logger = kernel::getLogger("FailureMappingTest");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(mapFailure(c.failure, logger), c.status);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The interrupt is matched by name, because its empty firstLine would otherwise demand empty
    // output.
    if (std::string(c.name) == "interrupt") {
      EXPECT_EQ(out, "\nExiting on user request (Ctrl+C)...\n");
    } else if (c.firstLine.empty()) {
      EXPECT_EQ(out, "");
    } else {
      // rfind at position 0 returning 0 means the output starts with firstLine.
      EXPECT_EQ(out.rfind(c.firstLine, 0), 0u) << out;
      EXPECT_NE(out.find("\nPlease try again or try later.\n"), std::string::npos) << out;
      EXPECT_NE(out.find("We will fix the problem as soon as possible.\n"), std::string::npos);
    }
  }
}

TEST(FailureMappingTest, RaiseExceptionStillEndsWithStatusOne) {
  ::setenv("RAISE_EXCEPTION", "True", 1);
  ::testing::internal::CaptureStdout();
  // The captured output is thrown away; only the status matters here.
  const int status = mapFailure(std::make_exception_ptr(std::runtime_error("boom")),
                                kernel::getLogger("FailureMappingTest"));
  ::testing::internal::GetCapturedStdout();
  ::unsetenv("RAISE_EXCEPTION");
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace qbm::app
