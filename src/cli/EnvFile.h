#pragma once
// The ".env" file of the storage directory: KEY=VALUE lines applied to the process environment
// at start-up, never overriding a variable that is already set.
//
// Thread-safety: changes the process environment; main thread during start-up only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qbm::cli {

// One line of the file after trimming: nothing for an empty or comment line; otherwise the key
// and the value split at the first "=", both trimmed, the value without one enclosing pair of
// matching quotes. Throws nothing; `error` receives the warning text for a line that is
// neither ("Invalid format (missing =): {line}" or "Empty key").
struct EnvEntry {
  std::string key;
  std::string value;
};
std::optional<EnvEntry> parseEnvLine(std::string_view line, std::string* error);

// Applies the file at `path`: prints "Loading .env file from: {path}", a warning per bad line,
// then "Loaded {count} environment variables from .env". A missing file prints nothing. Any other
// failure (unreadable, not UTF-8) prints "Error: Unexpected error loading .env file: {e}"; the
// variables set before it stay set. Answers the number of variables set.
int loadEnvFile(const std::filesystem::path& path);

// Applies ".env" as found by the storage locator's configuration search.
int loadEnvFile();

}  // namespace qbm::cli
