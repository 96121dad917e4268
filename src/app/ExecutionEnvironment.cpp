/*
 * Works out where the program's resource files live and which CA bundle TLS should use.
 * detectExecutionEnvironment checks candidate locations in a fixed order through an injected
 * directory test, so the no-argument overload only gathers /proc/self/exe, uname's version text
 * and the compiled-in source tree. chooseCertificateBundle likewise takes an injected file test.
 * applyCertificateBundle supplies the real filesystem to it and exports the result.
 */
#include "app/ExecutionEnvironment.h"

#include <stdlib.h>
#include <sys/utsname.h>

#include "kernel/Environment.h"

#ifndef QBM_SOURCE_DIR
#error "QBM_SOURCE_DIR must name the source tree (set by src/app/CMakeLists.txt)"
#endif

namespace qbm::app {
namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Compares whole path components, not characters. "/zip/qbm" lies under "/zip", but "/zipper/qbm"
// does not, because "zipper" differs from "zip". An empty root matches any path.
bool liesUnder(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto rootPart = root.begin();
  for (auto part = path.begin(); rootPart != root.end(); ++part, ++rootPart) {
    if (part == path.end() || *part != *rootPart) return false;
  }
  return true;
}

}  // namespace

ExecutionEnvironment detectExecutionEnvironment(const std::filesystem::path& executable,
                                                std::string_view osVersion,
                                                const std::filesystem::path& sourceDir,
                                                const DirectoryTest& isDirectory) {
  using settings::ExecutionMode;
  const auto binaryDir = executable.parent_path();
  // Example: "/usr/bin/qbm" gives binaryDir "/usr/bin" and candidate "/usr/share/quillbeam";
  // lexically_normal removes "." and ".." parts.
  const auto installed = (binaryDir.parent_path() / "share" / "quillbeam").lexically_normal();
  if (isDirectory(installed / "static")) return {ExecutionMode::EXECUTABLE, installed};
  if (isDirectory(binaryDir / "static")) return {ExecutionMode::EXECUTABLE, binaryDir};
  const std::filesystem::path zipRoot = "/zip";
  const bool underZip = liesUnder(executable, zipRoot);
  if (underZip || osVersion.find("Cosmopolitan") != std::string_view::npos) {
    return {ExecutionMode::COSMOPOLITAN_LIBC, underZip ? zipRoot : binaryDir};
  }
  return {ExecutionMode::DEVELOPMENT, sourceDir};
}

std::optional<std::filesystem::path> chooseCertificateBundle(
    const std::filesystem::path& baseDir,
    const std::function<bool(const std::filesystem::path&)>& isFile) {
  if (!baseDir.empty()) {
    const auto shipped = baseDir / "certs" / "ca-bundle.crt";
    if (isFile(shipped)) return shipped;
  }
  if (isFile(kSystemBundle)) return std::filesystem::path(kSystemBundle);
  return std::nullopt;
}

void applyCertificateBundle(const std::filesystem::path& baseDir) {
  if (kernel::envText("SSL_CERT_FILE")) return;
  const auto bundle = chooseCertificateBundle(baseDir, [](const std::filesystem::path& path) {
    std::error_code ignored;
    // Errors are swallowed, so a path that cannot be checked counts as absent and the search moves
    // on to the next candidate.
    return std::filesystem::is_regular_file(path, ignored);
  });
  if (bundle) ::setenv("SSL_CERT_FILE", bundle->c_str(), 1);
}

ExecutionEnvironment detectExecutionEnvironment() {
  std::error_code error;
  // If the link cannot be read, the error is ignored and detection goes on with an empty path.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  struct utsname name {};
  // If uname fails, the version text is empty, so only the "/zip" test can then select
  // COSMOPOLITAN_LIBC.
  const std::string osVersion = ::uname(&name) == 0 ? name.version : "";
  return detectExecutionEnvironment(executable, osVersion, QBM_SOURCE_DIR,
                                    [](const std::filesystem::path& path) {
                                      std::error_code ignored;
                                      return std::filesystem::is_directory(path, ignored);
                                    });
}

}  // namespace qbm::app
