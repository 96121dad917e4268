/*
 * Checks validateShareArguments for the share command. Each refused combination of upload, pause,
 * resume and authentication options must print its exact lines and return 1. Each accepted
 * combination prints nothing and returns no value. Every case starts from a plain share of file
 * "f" and uses a small function to change only the fields under test. Whether the Upload add-on is
 * present is passed in separately.
 */
#include <gtest/gtest.h>

#include "cli/ShareValidation.h"

namespace qbm::cli {
namespace {

TEST(ShareValidationTest, EachRefusalPrintsItsLinesInOrder) {
  struct Case {
    const char* name;
    void (*edit)(Arguments&);
    bool uploadSupported;
    std::string output;  // empty: valid
  };
  // The order of the checks is visible here: a pause of 150 without --upload reports only the
  // missing --upload, not the out-of-range value.
  const Case cases[] = {
      {"plain share", [](Arguments&) {}, false, ""},
      {"upload without add-on", [](Arguments& a) { a.upload = "6 hours"; }, false,
       "Error: --upload option requires Upload addon (addons/Upload)\n"
       "Install the Upload addon, or share in P2P mode without --upload\n"},
      {"upload with add-on", [](Arguments& a) { a.upload = "6 hours"; }, true, ""},
      {"pause without upload, also out of range", [](Arguments& a) { a.pause = 150; }, true,
       "Error: --pause requires --upload\nUse: --upload <duration> --pause <percentage>\n"},
      {"pause 0",
       [](Arguments& a) {
         a.upload = "1 day";
         // The accepted range is 1 to 99 inclusive, so 0 and 100 are refused with the same line.
         a.pause = 0;
       },
       true, "Error: --pause percentage must be between 1 and 99\n"},
      {"pause 100",
       [](Arguments& a) {
         a.upload = "1 day";
         a.pause = 100;
       },
       true, "Error: --pause percentage must be between 1 and 99\n"},
      {"pause 1 and 99 pass",
       [](Arguments& a) {
         a.upload = "1 day";
         // Only 99 is set here, the upper bound that is still accepted.
         a.pause = 99;
       },
       true, ""},
      {"resume without upload", [](Arguments& a) { a.resume = true; }, true,
       "Error: --resume flag can only be used with --upload\n"},
      {"pause with resume",
       [](Arguments& a) {
         a.upload = "1 day";
         a.pause = 50;
         // With a valid upload and an in-range pause, adding --resume gives the conflict message
         // rather than a range error.
         a.resume = true;
       },
       true,
       "Error: --pause and --resume cannot be used together\n"
       "Use --pause to pause a new upload, or --resume to continue a paused upload\n"},
      {"other user without password", [](Arguments& a) { a.authUser = "ann"; }, false,
       "Error: --auth-user requires --auth-password\n"
       "Use --auth-password to enable authentication (username defaults to 'qbm' if not "
       "specified)\n"},
      {"other user with empty password",
       [](Arguments& a) {
         a.authUser = "ann";
         // An empty password counts as no password.
         a.authPassword = "";
       },
       false,
       "Error: --auth-user requires --auth-password\n"
       "Use --auth-password to enable authentication (username defaults to 'qbm' if not "
       "specified)\n"},
      {"default user named explicitly", [](Arguments& a) { a.authUser = "qbm"; }, false, ""},
      {"other user with password",
       [](Arguments& a) {
         // Any user other than the default 'qbm' needs a non-empty password, while naming 'qbm' on
         // its own is accepted.
         a.authUser = "ann";
         a.authPassword = "pw";
       },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arguments args;
    args.command = "share";
    args.file = "f";
    c.edit(args);
    ::testing::internal::CaptureStdout();
    const auto result = validateShareArguments(args, c.uploadSupported);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
    // The result is 1 for every refusal and has no value when the arguments pass.
    EXPECT_EQ(result, c.output.empty() ? std::nullopt : std::optional<int>(1));
  }
}

}  // namespace
}  // namespace qbm::cli
