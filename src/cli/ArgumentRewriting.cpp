/*
 * Rewrites a copy of the argument list in three passes over the words. It first skips the leading
 * run of global options, then inserts an implicit command word at the first word that is not one,
 * and finally inserts the default duration after a bare "--upload". The option names come from the
 * phase-one parser, so options that add-ons registered there are skipped like the core ones. Only
 * one word after the globals and only the first "--upload" are ever examined.
 */
#include "cli/ArgumentRewriting.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <set>

#include "kernel/Logging.h"
#include "settings/Constants.h"

namespace qbm::cli {
namespace {

bool contains(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Every spelling of the global options ("-x" and "--name" forms), plus the subset of those
// spellings that can take a value.
struct GlobalOptionNames {
  std::set<std::string> all;
  std::set<std::string> takingValue;
};

GlobalOptionNames globalOptionNames(const CLI::App& globalsParser) {
  GlobalOptionNames names;
  for (const CLI::Option* option : globalsParser.get_options()) {
    std::vector<std::string> optionStrings;
    for (const auto& name : option->get_snames()) optionStrings.push_back("-" + name);
    for (const auto& name : option->get_lnames()) optionStrings.push_back("--" + name);
    for (const auto& name : optionStrings) {
      names.all.insert(name);
      // A maximum of zero expected values marks a flag. Anything else may consume the following
      // word.
      if (option->get_expected_max() != 0) names.takingValue.insert(name);
    }
  }
  return names;
}

}  // namespace

std::vector<std::string> preprocessArguments(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& commandNames,
                                             const std::vector<std::string>& uploadChoices,
                                             const CLI::App& globalsParser) {
  const auto logger = kernel::getLogger("CLI");
  std::vector<std::string> words = argv;
  const GlobalOptionNames globals = globalOptionNames(globalsParser);

  std::size_t position = 0;
  while (position < words.size()) {
    const std::string& word = words[position];
    const auto equals = word.find('=');
    // In the "--log-level=DEBUG" form the value sits inside the word, so only that one word is
    // skipped.
    if (equals != std::string::npos && globals.all.count(word.substr(0, equals)) != 0) {
      ++position;
    } else if (globals.all.count(word) != 0) {
      ++position;
      // A value-taking option consumes the next word only when that word does not start with "-".
      // For example, "--proxy host:1080 photo.jpg" skips two words, while "--log-level --cli"
      // skips just one.
      if (globals.takingValue.count(word) != 0 && position < words.size() &&
          !startsWith(words[position], "-")) {
        ++position;
      }
    } else {
      // The first word that is not a global option ends the scan, and `position` then points where
      // a command word belongs.
      break;
    }
  }

  // Nothing is inserted when the list ends after the globals or when the word already names a
  // command. Any other word, an unknown option included, gets a command word before it. For
  // example, "--cli photo.jpg" becomes "--cli share photo.jpg".
  if (position < words.size() && !contains(commandNames, words[position])) {
    const std::string& word = words[position];
    if (startsWith(word, "https://") || startsWith(word, "http://")) {
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(position), "download");
      logger->debug("Auto-inserted 'download' command before URL");
    } else {
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(position), "share");
      logger->debug("Auto-inserted 'share' command before file path");
    }
  }

  // Only the first "--upload" is looked at, wherever it stands in the list. When it is the last
  // word nothing is inserted, and the parser's transform supplies the default instead.
  const auto upload = std::find(words.begin(), words.end(), "--upload");
  if (upload != words.end() && upload + 1 != words.end()) {
    const std::string& next = *(upload + 1);
    // "--upload photo.jpg" becomes "--upload <default> photo.jpg", so the file is not taken as the
    // duration. A known label or a following option leaves the list as it is.
    if (!contains(uploadChoices, next) && !startsWith(next, "-")) {
      const std::string duration(settings::DEFAULT_UPLOAD_DURATION);
      words.insert(upload + 1, duration);
      logger->debug("Auto-inserted default duration '{}' for --upload before file argument",
                    duration);
    }
  }
  return words;
}

}  // namespace qbm::cli
