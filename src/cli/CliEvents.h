#pragma once
// The five command-line events through which add-ons extend the command line: the parsers call
// these at fixed points; each triggers the named event with the arguments that QBMEvent lists
// (parsers, the command registry, the parsed arguments and an ArgPolicy, all as pointers).
//
// Thread-safety: main thread only (the event registry takes no lock).

#include <optional>

#include "cli/Arguments.h"
#include "cli/CommandRegistry.h"

namespace qbm::cli {

void triggerGlobalOptionsRegister(CLI::App& parser);
void triggerCommandsRegister(CLI::App& parser, CommandRegistry& commandRegistry);
void triggerShareOptionsRegister(CLI::App& parser);
// Each answers the exit code an observer set, or nothing. Observers may adjust `args`.
std::optional<int> triggerGlobalOptionsStore(Arguments& args);
std::optional<int> triggerArgumentsStore(Arguments& args);

}  // namespace qbm::cli
