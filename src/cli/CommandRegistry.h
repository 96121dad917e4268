#pragma once
// The commands that add-ons register while the full parser is built.
//
// Thread-safety: a plain value used on the main thread.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace qbm::cli {

// What an add-on registers for one command: its help text and a function that adds the
// command's options to the command's parser.
struct CommandEntry {
  std::string help;
  std::function<void(CLI::App&)> setupFunction;
};
// Command name → entry, in registration order.
using CommandRegistry = std::vector<std::pair<std::string, CommandEntry>>;

}  // namespace qbm::cli
