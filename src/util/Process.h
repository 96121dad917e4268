#pragma once
// Starting helper programs (clipboard tools, the browser opener) without a shell, and the
// platform name that decides which helper to use.
//
// Thread-safety: free functions without shared state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbm::util {

// "Linux", "Darwin" or "Windows": the platform this binary was built for.
std::string_view currentPlatformName();

// The full path of `program` found on PATH (or `searchPath` when given), or nothing.
std::optional<std::string> findProgram(std::string_view program,
                                       std::optional<std::string> searchPath = std::nullopt);

// Runs argv[0] (looked up on PATH) with `argv`, no shell involved, writes `input` to its
// standard input, and waits for it. Its output goes to /dev/null. Answers the exit status;
// throws qbm::QbmError when the program cannot be started or is killed by a signal.
int runProgram(const std::vector<std::string>& argv, std::string_view input = {});

// Starts argv without waiting for it (the browser opener): the child is reaped by a detached
// thread so no zombie stays behind. Throws qbm::QbmError when it cannot be started.
void startProgram(const std::vector<std::string>& argv);

}  // namespace qbm::util
