#include "app/Startup.h"

#include <CLI/CLI.hpp>

#include "addons/api/ApiAddon.h"
#include "addons/features/FeaturesAddon.h"
#include "addons/tunnels/TunnelsAddon.h"
#include "addons/upload/UploadAddon.h"
#include "app/DownloadFlow.h"
#include "app/ExecutionEnvironment.h"
#include "app/FailureMapping.h"
#include "app/GuiAddon.h"
#include "app/GracefulShutdown.h"
#include "app/ShareFlow.h"
#include "app/TestHooks.h"
#include "cli/ArgumentRewriting.h"
#include "cli/CommandLineParser.h"
#include "cli/EnvFile.h"
#include "cli/GlobalArguments.h"
#include "cli/ShareValidation.h"
#include "kernel/AddonsManager.h"
#include "kernel/Errors.h"
#include "kernel/ErrorReporter.h"
#include "kernel/EventService.h"
#include "net/ReportTransport.h"
#include "settings/Constants.h"
#include "util/Console.h"
#include "util/Versions.h"

namespace qbm::app {
namespace {

kernel::Logger coreLogger() { return kernel::getLogger("Core"); }

// The feature manager's retention labels in order: the --upload choices.
std::vector<std::string> uploadChoices() {
  std::vector<std::string> labels;
  for (const auto& [label, duration] :
       settings::SettingsGetter::getInstance().getFeatureManager().getUploadRetentionTimes()) {
    labels.push_back(label);
  }
  return labels;
}

void printFullHelp(const cli::CliParsers& parsers) {
  std::fputs(cli::fullHelpText(parsers).c_str(), stdout);
  std::fflush(stdout);
}

// Whether the service still accepts this client before a share. A check that fails (service
// unreachable, a reply without versions) is logged and the share goes on: the link works
// without the service, so its absence must not stop a share.
bool compatibleWithServer() {
  try {
    return util::validateCompatibleWithServer();
  } catch (const std::exception& error) {
    coreLogger()->warn("Version check failed, sharing anyway: {}", error.what());
    return true;
  }
}

}  // namespace

settings::SettingsGetter& setupSettings(const kernel::Logger& logger) {
  cli::loadEnvFile();
  const ExecutionEnvironment environment = detectExecutionEnvironment();
  logger->debug("Execution mode {}, base directory {}", static_cast<int>(environment.mode),
                environment.baseDir.string());
  applyCertificateBundle(environment.baseDir);
  const auto staticRoot = environment.baseDir / settings::DEFAULT_STATIC_ROOT;
  return settings::SettingsGetter::create(environment.mode, environment.baseDir.string(),
                                          staticRoot.string(), settings::currentPlatformName());
}

int runCLIMain(const std::vector<std::string>& arguments) {
  cli::CliParsers parsers = cli::configureCLIParser(uploadChoices());
  if (!settings::SettingsGetter::getInstance().hasUploadSupport()) {
    cli::markUploadOptionsUnavailable(parsers);
  }
  if (arguments.empty() || arguments == std::vector<std::string>{"--cli"}) {
    printFullHelp(parsers);
    return 0;
  }

  cli::GlobalParse globalParse;
  try {
    globalParse = cli::parseGlobalArguments(parsers, arguments);
  } catch (const CLI::Error& error) {
    return cli::reportParseError(parsers, error);
  }

  const cli::GlobalArgumentsResult global = cli::processGlobalArguments(globalParse.globals);
  if (global.exitCode) return *global.exitCode;
  // The add-ons loaded before logging was set up: say now why there is no desktop run.
  for (const auto& [name, why] : kernel::AddonsManager::getInstance().getFailedAddons()) {
    if (name == "GUI") coreLogger()->debug("Command-line run: the desktop is not available ({})", why);
  }

  if (globalParse.remaining.empty()) {
    printFullHelp(parsers);
    return 0;
  }

  const auto rewritten = cli::preprocessArguments(arguments, parsers.commandNames,
                                                  parsers.uploadChoices, *parsers.globals);
  cli::Arguments args;
  try {
    args = cli::parseFullArguments(parsers, rewritten, globalParse.globals);
  } catch (const CLI::Error& error) {
    return cli::reportParseError(parsers, error);
  }

  if (!args.command) {
    printFullHelp(parsers);
    return 0;
  }
  if (*args.command == "download") return processDownload(args);
  if (*args.command == "share" && !args.file) {
    printFullHelp(parsers);
    return 0;
  }

  if (auto exitCode = cli::processArgumentsAndCommands(args)) return *exitCode;
  if (!compatibleWithServer()) return 1;
  if (auto hooked = runBlockingTestHook()) return *hooked;
  return processFileSharing(args, global.proxyConfig);
}

int runGUIMain() {
  const auto entry = kernel::AddonsManager::getInstance().getAddonObjectAs<cli::GuiMainFunction>(
      "GUI", "runGUIMain");
  if (!entry || !*entry) {
    util::flushPrint("GUI support not available. Install required dependencies or use CLI mode.");
    return 1;
  }
  return (*entry)(processFileSharing);
}

int qbmMain(const std::vector<std::string>& arguments) {
  try {
    if (settings::SettingsGetter::getInstance().isCLIMode()) return runCLIMain(arguments);
    return runGUIMain();
  } catch (const UserInterrupt&) {
    util::flushPrint(EXIT_ON_USER_REQUEST);
    return 0;
  }
}

int runProgram(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  kernel::Logger logger;
  try {
    // Error reports leave through net's client; installed before anything can log.
    kernel::setReportTransportFactory(net::makeReportTransport);
    // Static initialisation: the named events, then the constants read from the process
    // environment alone (the .env file is applied later and cannot change them).
    kernel::EventService::getInstance();
    settings::initializeConstants();
    logger = coreLogger();
    settings::setProcessArguments(arguments);
    // Compiled-in add-ons are made known before the settings object loads the enabled ones.
    addons::api::registerAddon();
    addons::features::registerAddon();
    addons::upload::registerAddon();
    addons::tunnels::registerAddon();
    registerGuiAddon();
    settings::SettingsGetter& settingsObject = setupSettings(logger);
    settingsObject.getFeatureManager();
    setupGracefulShutdown();
    return qbmMain(arguments);
  } catch (...) {
    if (!logger) logger = coreLogger();
    return mapFailure(std::current_exception(), logger);
  }
}

}  // namespace qbm::app
