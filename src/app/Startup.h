#pragma once
// The program's spine: start-up in its fixed order, the choice between the command-line run
// and the desktop run, and the failure mapping at the top.
//
// Thread-safety: main thread only.

#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "kernel/Logging.h"
#include "settings/SettingsGetter.h"

namespace qbm::app {

// The whole process: start-up, then main(); answers the exit status (failures mapped).
int runProgram(int argc, char** argv);

// Applies .env, detects the execution mode and base directory, exports the CA bundle, then
// creates the settings object (which loads the enabled add-ons).
settings::SettingsGetter& setupSettings(const kernel::Logger& logger);

// The command-line run or the desktop run, by isCLIMode(); an interrupt that reaches it prints
// the exit line and answers 0.
int qbmMain(const std::vector<std::string>& arguments);

// The two-phase command-line run over `arguments` (program name excluded).
int runCLIMain(const std::vector<std::string>& arguments);

// Hands the share flow to the desktop add-on; 1 with a message when it is not available.
int runGUIMain();

}  // namespace qbm::app
