/*
 * Reads a KEY=VALUE file line by line and copies each entry into the process environment.
 * loadEnvFile rejects any line that util::sanitizeUtf8 would change, hands every other line to
 * parseEnvLine (which uses trimmed and unquoted), and sets a variable only when the environment
 * lacks it. A thrown failure stops the loop, but variables already set stay set and are still
 * counted in the returned number.
 */
#include "cli/EnvFile.h"

#include <cstdlib>
#include <fstream>

#include "kernel/Logging.h"
#include "kernel/StorageLocator.h"
#include "util/Console.h"

namespace qbm::cli {
namespace {

// Blanks are space, tab, CR, LF, VT and FF. An all-blank text gives an empty view, and "  A=1\r"
// gives "A=1".
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Only one pair is removed, and only when both ends hold the same quote: "'x'" becomes x, while
// "\"x'" and a lone "\"" stay as they are.
std::string unquoted(std::string_view value) {
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                            (value.front() == '\'' && value.back() == '\''))) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

}  // namespace

// Blank and comment lines leave `error` untouched, so loadEnvFile, which warns only on a non-empty
// error, stays silent for them.
std::optional<EnvEntry> parseEnvLine(std::string_view line, std::string* error) {
  line = trimmed(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // The split is at the first "=", so "A=b=c" gives key A and value "b=c".
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) {
    if (error != nullptr) *error = "Invalid format (missing =): " + std::string(line);
    return std::nullopt;
  }
  EnvEntry entry{std::string(trimmed(line.substr(0, equals))),
                 unquoted(trimmed(line.substr(equals + 1)))};
  if (entry.key.empty()) {
    if (error != nullptr) *error = "Empty key";
    return std::nullopt;
  }
  return entry;
}

int loadEnvFile(const std::filesystem::path& path) {
  const auto logger = kernel::getLogger("CLI");
  std::error_code existsError;
  // A failed existence check is treated like a missing file, so it also returns 0 without printing
  // anything.
  if (!std::filesystem::exists(path, existsError)) return 0;
  util::flushPrint("Loading .env file from: " + path.string());
  int count = 0;
  try {
    if (!std::filesystem::is_regular_file(path)) {
      throw std::runtime_error(path.string() + " is not a regular file");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path.string());
    std::string line;
    // Numbering starts at 1 and counts every line, including comments and skipped lines, so
    // warnings name the real line in the file.
    for (int number = 1; std::getline(file, line); ++number) {
      // A line changed by sanitising is not valid UTF-8. Throwing here ends the whole load, not
      // just this line.
      if (util::sanitizeUtf8(line) != line) {
        throw std::runtime_error("'utf-8' codec can't decode line " + std::to_string(number));
      }
      std::string error;
      auto entry = parseEnvLine(line, &error);
      if (!entry) {
        if (!error.empty()) {
          util::flushPrint("Warning: .env line " + std::to_string(number) + ": " + error);
        }
        continue;
      }
      // Only presence is tested, so a variable set to an empty string still wins over the file.
      if (std::getenv(entry->key.c_str()) != nullptr) {
        logger->debug(".env: Skipped {} (already set in environment)", entry->key);
        continue;
      }
      // A NUL inside the value would silently cut it short.
      if (entry->key.find('\0') != std::string::npos ||
          entry->value.find('\0') != std::string::npos) {
        util::flushPrint("Warning: .env line " + std::to_string(number) +
                         ": Invalid format (NUL byte)");
        continue;
      }
      // The overwrite flag has no effect here because presence was ruled out just above.
      if (::setenv(entry->key.c_str(), entry->value.c_str(), 1) != 0) {
        throw std::runtime_error("cannot set " + entry->key);
      }
      ++count;
    }
    // getline stops both at end of file and on error, and bad() tells a real read error apart from
    // the normal end.
    if (file.bad()) throw std::runtime_error("read error in " + path.string());
    util::flushPrint("Loaded " + std::to_string(count) + " environment variables from .env");
  } catch (const std::exception& error) {
    util::flushPrint(std::string("Error: Unexpected error loading .env file: ") + error.what());
    logger->error("Unexpected error loading .env file: {}", error.what());
  }
  return count;
}

// The path comes from the storage locator's config search; a missing file ends up in the path
// overload's return 0.
int loadEnvFile() { return loadEnvFile(kernel::StorageLocator::getInstance().findConfig(".env")); }

}  // namespace qbm::cli
