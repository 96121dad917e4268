#pragma once
// Rewriting of the argument list before the full parse, so that a bare file or link stands
// without a command word and a bare --upload keeps its default duration.
//
// Thread-safety: pure apart from debug logging.

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace qbm::cli {

// Answers a rewritten copy of `argv` (program name excluded):
// - after the leading global options (and their values), a word that is not a command name gets
//   "download" inserted before it when it is an http(s) link, else "share";
// - after the first "--upload", the default duration is inserted when the next word is neither
//   one of `uploadChoices` nor an option.
// `globalsParser` supplies the global option names (add-ons' included) and which take a value.
std::vector<std::string> preprocessArguments(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& commandNames,
                                             const std::vector<std::string>& uploadChoices,
                                             const CLI::App& globalsParser);

}  // namespace qbm::cli
