#pragma once
// How this process was started: the execution mode and the base directory that holds the
// program's resource files (its "static" sub-directory is the static root), and the CA bundle
// that TLS connections verify against.
//
// Thread-safety: pure functions apart from the process-reading helpers at the end.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "settings/SettingsGetter.h"

namespace qbm::app {

struct ExecutionEnvironment {
  settings::ExecutionMode mode = settings::ExecutionMode::DEVELOPMENT;
  std::filesystem::path baseDir;
};

using DirectoryTest = std::function<bool(const std::filesystem::path&)>;

// First match wins:
// - an installed build whose resources lie under <prefix>/share/quillbeam (the binary in
//   <prefix>/bin): EXECUTABLE, base = that directory;
// - resources beside the binary (<dir of qbm>/static): EXECUTABLE, base = the binary's directory;
// - the binary under "/zip", or an OS version text containing "Cosmopolitan": COSMOPOLITAN_LIBC,
//   base = "/zip" when the binary lies under it, else the binary's directory;
// - otherwise DEVELOPMENT, base = the source tree the binary was built from.
ExecutionEnvironment detectExecutionEnvironment(const std::filesystem::path& executable,
                                                std::string_view osVersion,
                                                const std::filesystem::path& sourceDir,
                                                const DirectoryTest& isDirectory);

// The CA bundle to export as SSL_CERT_FILE: one shipped under the base directory
// (certs/ca-bundle.crt) when present, else the system bundle when present.
std::optional<std::filesystem::path> chooseCertificateBundle(
    const std::filesystem::path& baseDir,
    const std::function<bool(const std::filesystem::path&)>& isFile);

// SSL_CERT_FILE is set only when the environment does not set it already: a value the user (or
// a test) chose wins.
void applyCertificateBundle(const std::filesystem::path& baseDir);

// This process: /proc/self/exe, uname's version text, the source tree compiled in.
ExecutionEnvironment detectExecutionEnvironment();

}  // namespace qbm::app
