#pragma once
// After the full parse: the add-ons' command hook and the checks of share option combinations.
//
// Thread-safety: main thread.

#include <optional>

#include "cli/Arguments.h"

namespace qbm::cli {

// Runs the add-ons' observers (account commands, share option handling); an exit code one of
// them set ends the run. Otherwise, for "share" or no command, the share checks.
std::optional<int> processArgumentsAndCommands(Arguments& args);

// Prints the first refused combination's lines and answers 1; nothing when the options fit.
// `uploadSupported`: the Upload add-on is loaded.
std::optional<int> validateShareArguments(const Arguments& args, bool uploadSupported);
// With the settings object's answer about the Upload add-on.
std::optional<int> validateShareArguments(const Arguments& args);

}  // namespace qbm::cli
