/*
 * Reads the desktop arguments file line by line, splitting each line into words with shell-style
 * quoting and appending the accepted words after a leading "share". Broken quoting, account
 * commands and an unreadable file are logged and collected as refusal messages, and reading
 * carries on past them. findArgumentsFile decides which file gets read.
 */
#include "addons/gui/ArgumentsFile.h"

#include <array>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace qbm::addons::gui {
namespace {

constexpr std::array<std::string_view, 4> NON_SHARE_COMMANDS{"login", "logout", "register",
                                                             "status"};

// Only a line's first word is compared, so "share login" is accepted while "login x" is refused.
bool isNonShareCommand(const std::string& word) {
  for (auto command : NON_SHARE_COMMANDS)
    if (word == command) return true;
  return false;
}

}  // namespace

std::vector<std::string> splitShellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  // Adjacent quoted and unquoted pieces join into one word: a'b c'"d" gives the single word "ab
  // cd", and '' alone still yields an empty word because it sets inWord.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '\'') {
      const auto end = line.find('\'', i + 1);
      if (end == std::string::npos) throw std::invalid_argument("No closing quotation");
      word.append(line, i + 1, end - i - 1);
      i = end;
      inWord = true;
    } else if (c == '"') {
      inWord = true;
      for (++i;; ++i) {
        if (i >= line.size()) throw std::invalid_argument("No closing quotation");
        if (line[i] == '"') break;
        // Inside double quotes a backslash escapes only these.
        if (line[i] == '\\' && i + 1 < line.size() &&
            std::string_view("\\\"$`").find(line[i + 1]) != std::string_view::npos) {
          ++i;
        }
        // A backslash not followed by one of those characters is kept, so "a\qb" yields a\qb.
        word += line[i];
      }
    } else if (c == '\\') {
      if (i + 1 >= line.size()) throw std::invalid_argument("No escaped character");
      word += line[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

ArgumentsFileContent readArgumentsFile(const std::filesystem::path& path,
                                       const kernel::Logger& logger) {
  ArgumentsFileContent content;
  auto refuse = [&](std::string message) {
    logger->warn("{}", message);
    content.refusals.push_back(std::move(message));
  };
  std::ifstream in(path);
  if (!in) {
    refuse(fmt::format("Error reading {}: cannot open {}", ARGUMENTS_FILE_NAME, path.string()));
    return content;
  }
  std::string line;
  for (int lineNum = 1; std::getline(in, line); ++lineNum) {
    const auto first = line.find_first_not_of(" \t\r");
    // Only a '#' as the first non-blank character marks a comment; a later '#' becomes part of a
    // word, since splitShellWords has no comment rule.
    if (first == std::string::npos || line[first] == '#') continue;
    std::vector<std::string> lineWords;
    try {
      lineWords = splitShellWords(line);
    } catch (const std::invalid_argument& error) {
      refuse(fmt::format("Invalid syntax in {} line {}: {} - {}", ARGUMENTS_FILE_NAME, lineNum,
                         line, error.what()));
      continue;
    }
    if (lineWords.empty()) continue;
    if (isNonShareCommand(lineWords.front())) {
      refuse(fmt::format("Skipping non-share command in GUI mode: {} ({} line {})",
                         lineWords.front(), ARGUMENTS_FILE_NAME, lineNum));
      continue;
    }
    content.words.insert(content.words.end(), lineWords.begin(), lineWords.end());
  }
  // A read error, unlike end of file, drops every word gathered so far and falls back to a bare
  // "share".
  if (in.bad()) {
    content.words = {"share"};
    refuse(fmt::format("Error reading {}: read failed", ARGUMENTS_FILE_NAME));
  }
  return content;
}

std::optional<std::filesystem::path> findArgumentsFile(
    const std::filesystem::path& executable, const std::filesystem::path& configCandidate,
    const kernel::Logger& logger) {
  // The error_code overloads don't throw, so an inaccessible path counts as absent; the file
  // beside the executable takes precedence over the configuration one.
  std::error_code error;
  const auto beside = executable.parent_path() / ARGUMENTS_FILE_NAME;
  if (std::filesystem::is_regular_file(beside, error)) {
    logger->info("Found {} in executable directory: {}", ARGUMENTS_FILE_NAME, beside.string());
    return beside;
  }
  if (std::filesystem::is_regular_file(configCandidate, error)) return configCandidate;
  return std::nullopt;
}

}  // namespace qbm::addons::gui
