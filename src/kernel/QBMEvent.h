#pragma once
// The program's named command-line events and their mutable records.
//
// Named arguments (all passed as pointers so observers can act on them):
//   cliArgumentsGlobalOptionsRegister  "parser": CLI::App* (global-options parser)
//   cliArgumentsCommandsRegister       "parser": CLI::App* (full parser),
//                                      "commandRegistry": cli::CommandRegistry*
//   cliArgumentsShareOptionsRegister   "parser": CLI::App* (share command's parser)
//   cliArgumentsGlobalOptionsStore     "args": the parsed global options (cli::Arguments*),
//                                      "argPolicy": ArgPolicy*
//   cliArgumentsStore                  "args": all parsed arguments (cli::Arguments*),
//                                      "argPolicy": ArgPolicy*
// The command-line code (src/cli) owns those types; this layer only names the events.
//
// Thread-safety: as EventService (main thread only).

#include <optional>
#include <string_view>

#include "kernel/EventService.h"

namespace qbm::kernel {

// Every observer runs; any may set exitCode; its value after the last observer decides whether
// the run ends with that status.
struct ArgPolicy {
  std::optional<int> exitCode;
};

struct QBMEvent {
  static inline const Event cliArgumentsGlobalOptionsRegister{
      "/cli/arguments/global/options/create"};
  static inline const Event cliArgumentsCommandsRegister{"/cli/arguments/commands/create"};
  static inline const Event cliArgumentsShareOptionsRegister{"/cli/arguments/share/options/create"};
  static inline const Event cliArgumentsGlobalOptionsStore{"/cli/arguments/global/options/get"};
  static inline const Event cliArgumentsStore{"/cli/arguments/get"};

  // Registers the five events (done when the event registry is created).
  static void registerAll();
  static void registerAll(EventService& service);
};

}  // namespace qbm::kernel
