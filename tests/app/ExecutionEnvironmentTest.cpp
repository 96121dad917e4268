/*
 * Checks how the execution environment is worked out from the executable path, the OS version
 * text, a source directory and a directory-existence predicate. It then checks which certificate
 * bundle is chosen and that exporting one leaves a user's SSL_CERT_FILE alone. Each case's
 * expected mode and base directory come from the first rule that matches, as the case names state.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/ExecutionEnvironment.h"

namespace qbm::app {
namespace {

using settings::ExecutionMode;

TEST(ExecutionEnvironmentTest, ModeAndBaseDirectoryFirstMatchWins) {
  struct Case {
    const char* name;
    std::string executable;
    std::string osVersion;
    std::set<std::string> directories;
    ExecutionMode mode;
    std::string baseDir;
  };
  // The prefix layout is <prefix>/bin/qbm with <prefix>/share/quillbeam/static present, and it
  // beats a static directory beside the binary. "/zipper" must not count as a /zip path, so it
  // falls through to development, whose base is the source directory passed in.
  const Case cases[] = {
      {"installed under a prefix",
       "/usr/local/bin/qbm",
       "#1 SMP",
       {"/usr/local/share/quillbeam/static"},
       ExecutionMode::EXECUTABLE,
       "/usr/local/share/quillbeam"},
      {"resources beside the binary",
       "/opt/qbm/qbm",
       "#1 SMP",
       {"/opt/qbm/static"},
       ExecutionMode::EXECUTABLE,
       "/opt/qbm"},
      {"prefix wins over beside",
       "/opt/bin/qbm",
       "#1 SMP",
       {"/opt/bin/static", "/opt/share/quillbeam/static"},
       ExecutionMode::EXECUTABLE,
       "/opt/share/quillbeam"},
      {"portable build under /zip",
       "/zip/bin/qbm",
       "#1 SMP",
       {},
       ExecutionMode::COSMOPOLITAN_LIBC,
       "/zip"},
      {"portable build by OS text",
       "/home/u/qbm.com",
       "Cosmopolitan 3.0",
       {},
       ExecutionMode::COSMOPOLITAN_LIBC,
       "/home/u"},
      {"a /zipper directory is not /zip",
       "/zipper/qbm",
       "#1 SMP",
       {},
       ExecutionMode::DEVELOPMENT,
       "/src/quillbeam"},
      {"development build",
       "/src/quillbeam/build/dev/bin/qbm",
       "#1 SMP",
       {},
       ExecutionMode::DEVELOPMENT,
       "/src/quillbeam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto environment = detectExecutionEnvironment(
        c.executable, c.osVersion, "/src/quillbeam",
        [&](const std::filesystem::path& path) { return c.directories.count(path.string()) != 0; });
    EXPECT_EQ(environment.mode, c.mode);
    EXPECT_EQ(environment.baseDir.string(), c.baseDir);
  }
}

TEST(ExecutionEnvironmentTest, ShippedBundleWinsOverTheSystemBundle) {
  const std::string system = "/etc/ssl/certs/ca-certificates.crt";
  const auto existing = [](std::set<std::string> files) {
    return [files](const std::filesystem::path& path) { return files.count(path.string()) != 0; };
  };
  // The shipped bundle at <base>/certs/ca-bundle.crt is preferred; the system file is the fallback
  // even with an empty base, and nullopt comes back when neither exists.
  EXPECT_EQ(chooseCertificateBundle("/opt/qbm", existing({"/opt/qbm/certs/ca-bundle.crt", system})),
            std::filesystem::path("/opt/qbm/certs/ca-bundle.crt"));
  EXPECT_EQ(chooseCertificateBundle("/opt/qbm", existing({system})), std::filesystem::path(system));
  EXPECT_EQ(chooseCertificateBundle("", existing({system})), std::filesystem::path(system));
  EXPECT_EQ(chooseCertificateBundle("/opt/qbm", existing({})), std::nullopt);
}

TEST(ExecutionEnvironmentTest, ExportsTheBundleOnlyWhenUnset) {
  ::setenv("SSL_CERT_FILE", "/chosen/by/user.pem", 1);
  applyCertificateBundle("/nonexistent");
  EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/chosen/by/user.pem");
  ::unsetenv("SSL_CERT_FILE");
  applyCertificateBundle("/nonexistent");
  // Whether the system bundle is present depends on the host, so both outcomes are accepted.
  if (std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) {
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/etc/ssl/certs/ca-certificates.crt");
  } else {
    EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace qbm::app
