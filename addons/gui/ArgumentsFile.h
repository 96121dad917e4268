#pragma once
// The arguments file "qbm_arguments.txt": share options the desktop applies on top of the form.
// Each line holds words in shell quoting; empty lines and "#" lines are skipped, account
// commands are skipped (the desktop only shares) and a line with broken quoting is refused with
// a warning naming it.
//
// Thread-safety: pure functions; logging goes to the given logger.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel/Logging.h"

namespace qbm::addons::gui {

inline constexpr const char* ARGUMENTS_FILE_NAME = "qbm_arguments.txt";

// Splits one line with POSIX shell rules (quotes, backslashes; no expansion). Throws
// std::invalid_argument on an unterminated quote or a trailing backslash.
std::vector<std::string> splitShellWords(const std::string& line);

struct ArgumentsFileContent {
  std::vector<std::string> words{"share"};  // "share" followed by every accepted line's words
  std::vector<std::string> refusals;        // one message per refused line, for the window
};

ArgumentsFileContent readArgumentsFile(const std::filesystem::path& path,
                                       const kernel::Logger& logger);

// True when `words` holds nothing beyond "share".
inline bool isEmptyArguments(const std::vector<std::string>& words) { return words.size() <= 1; }

// The file beside the executable, else the configuration location's when it exists.
std::optional<std::filesystem::path> findArgumentsFile(
    const std::filesystem::path& executable, const std::filesystem::path& configCandidate,
    const kernel::Logger& logger);

}  // namespace qbm::addons::gui
