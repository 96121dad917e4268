/*
 * Registers the Features add-on and wires it into the command line through kernel events. Load
 * subscribes observers that add the account commands, the global --enable-reporting flag and the
 * share --alias option, then act on them once arguments are parsed. Initialize publishes a factory
 * that builds one AccountFeatureManager from the storage directory, credential path and device
 * identifier. Handlers later reach that manager through the settings singleton's feature manager
 * and report failure through the ArgPolicy exit code.
 */
#include "addons/features/FeaturesAddon.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <fmt/format.h>

#include "addons/features/AccountFeatureManager.h"
#include "addons/features/Device.h"
#include "cli/Arguments.h"
#include "cli/CommandRegistry.h"
#include "kernel/AddonsManager.h"
#include "kernel/ClassRegistry.h"
#include "kernel/Errors.h"
#include "kernel/Environment.h"
#include "kernel/Logging.h"
#include "kernel/StorageLocator.h"
#include "kernel/Version.h"
#include "settings/SettingsGetter.h"
#include "util/Console.h"
#include "util/ErrorReport.h"

namespace qbm::addons::features {
namespace {

// Identities of the observers, so a second load subscribes nothing twice.
constexpr char COMMANDS_OBSERVER = 0;
// Like COMMANDS_OBSERVER, these constants are used only for their addresses: each is a distinct
// object identifying one subscription, and the value 0 is never read.
constexpr char STORE_OBSERVER = 0;
constexpr char GLOBAL_REGISTER_OBSERVER = 0;
constexpr char GLOBAL_STORE_OBSERVER = 0;
constexpr char SHARE_REGISTER_OBSERVER = 0;

kernel::Logger logger() { return kernel::getLogger("Features"); }

// Once a manager is made, every later call to createFeatureManager returns this same pointer.
AccountFeatureManager* managerInstance = nullptr;  // process-lived once made

AccountFeatureManager* createFeatureManager(settings::SettingsGetter& /*settings*/) {
  if (managerInstance != nullptr) return managerInstance;
  try {
    auto& locator = kernel::StorageLocator::getInstance();
    // The storage directory serves both as the place the credential file is looked up and as the
    // home of Device's kept random identifier.
    const auto storageDir = locator.ensureStorageDir();
    const auto credentialPath = locator.findStorage(CREDENTIAL_FILE_NAME);
    // Never freed: the settings object borrows it for the life of the process.
    managerInstance = new AccountFeatureManager(storageDir, credentialPath,
                                                Device::generateId(storageDir));
  } catch (const std::exception& error) {
    // On failure the error is reported and managerInstance stays null, so a later call tries
    // again.
    util::sendException(logger(), error);
    return nullptr;
  }
  return managerInstance;
}

// Returns a value only for string extras; a missing or non-string entry gives nullopt.
std::optional<std::string> extraText(const cli::Arguments& args, const char* name) {
  auto found = args.extras.find(name);
  if (found == args.extras.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Declared ahead because handleAccountCommand uses it before its definition below.
AccountFeatureManager* accountManager();

void handleAccountCommand(const cli::Arguments& args, kernel::ArgPolicy& policy) {
  const std::string command = args.command.value_or("");
  // Any other command leaves the policy untouched, so other handlers keep control of the exit
  // code.
  if (command != "login" && command != "register" && command != "logout" && command != "status") {
    return;
  }
  try {
    auto* manager = accountManager();
    // Thrown so the catch below reports it and sets exit code 1, like any other failure.
    if (manager == nullptr) throw QbmError("The account add-on has no feature manager");
    bool ok = true;
    if (command == "login" || command == "register") {
      const bool gui = settings::SettingsGetter::getInstance().hasGUISupport();
      // A missing --email is passed as an empty string; a missing --mode is "web" with GUI support
      // and "cli" otherwise.
      ok = manager->login(extraText(args, "email").value_or(""),
                          extraText(args, "mode").value_or(defaultLoginMode(gui)));
    } else if (command == "logout") {
      ok = manager->logout();
    } else {
      // The status result is not inspected, so status exits with 0 unless it throws.
      manager->getStatus();
    }
    policy.exitCode = ok ? 0 : 1;
  } catch (const std::exception& error) {
    util::sendException(logger(), error);
    policy.exitCode = 1;
  }
}

bool flagGiven(const cli::Arguments& args, const char* name) {
  auto found = args.extras.find(name);
  // True only for a boolean extra that is set; a string "true" does not count.
  return found != args.extras.end() && found->is_boolean() && found->get<bool>();
}

AccountFeatureManager* accountManager() {
  // dynamic_cast gives nullptr when the installed feature manager is some other type, and callers
  // check for that.
  return dynamic_cast<AccountFeatureManager*>(
      &settings::SettingsGetter::getInstance().getFeatureManager());
}

// "--enable-reporting": reports go to the endpoint the QBM_REPORTING_DSN setting names, from now
// on. Without one nothing is sent (and the DSN, which holds a key, is never printed).
void handleEnableReporting(const cli::Arguments& args) {
  if (!flagGiven(args, "enableReporting")) return;
  // An unset or empty setting both count as absent.
  const auto dsn = kernel::envNonEmpty(REPORTING_DSN_SETTING);
  if (!dsn) {
    logger()->info("Error reporting stays off: {} is not set", REPORTING_DSN_SETTING);
    return;
  }
  ::setenv("SENTRY_DSN", dsn->c_str(), 1);
  // The logger is requested again with reinitialize set, after SENTRY_DSN was placed in the
  // environment.
  kernel::getLogger("Features", PUBLIC_VERSION, /*reinitialize=*/true);
}

void handleAlias(const cli::Arguments& args, kernel::ArgPolicy& policy) {
  if (args.command.value_or("") != "share") return;
  const auto alias = extraText(args, "alias");
  // The alias-with-upload refusal is checked first; either refusal sets exit code 1 and skips
  // storing the alias.
  if (alias && args.upload) {
    util::flushPrint("Error: --alias with --upload is under development and not yet supported.");
    policy.exitCode = 1;
    return;
  }
  if (args.upload && args.authPassword) {
    util::flushPrint(
        "Error: HTTP Basic Authentication (--auth-user/--auth-password) with --upload is under "
        "development and not yet supported.");
    policy.exitCode = 1;
    return;
  }
  if (!alias) return;
  // Without a manager the alias is silently not applied.
  if (auto* manager = accountManager()) manager->setShareAlias(*alias);
}

void initialize() {
  const settings::CreateFeatureManager create = [](settings::SettingsGetter& settingsObject) {
    // Converts to the base FeatureManager pointer that the settings::CreateFeatureManager
    // signature requires, and passes nullptr through unchanged.
    return static_cast<settings::FeatureManager*>(createFeatureManager(settingsObject));
  };
  // Settings look the factory up by this exact key.
  kernel::registerObject("addons.Features.createFeatureManager", create);
}

}  // namespace

std::string defaultLoginMode(bool hasGUISupport) { return hasGUISupport ? "web" : "cli"; }

// --mode is limited to "web" or "cli", and its shown default is the mode computed for this run.
void addLoginOptions(CLI::App& parser, const std::string& command, const std::string& defaultMode) {
  parser.add_option("--email")->description(
      fmt::format("Email address for {} (optional - will prompt if not provided)", command));
  parser.add_option("--mode")
      ->description(fmt::format("Login mode: 'web' for browser-based auth, 'cli' for "
                                "command-line auth (default: {})",
                                defaultMode))
      ->check(CLI::IsMember({"web", "cli"}))
      ->default_str(defaultMode);
}

void load() {
  kernel::QBMEvent::cliArgumentsCommandsRegister.subscribe(
      kernel::Observer(&COMMANDS_OBSERVER, [](const kernel::EventArgs& args) {
        auto* registry = args.get<cli::CommandRegistry*>("commandRegistry");
        // Settings may not exist yet when commands are registered; in that case the default mode
        // is "cli".
        const auto* settingsObject = settings::SettingsGetter::existingInstance();
        const std::string mode =
            defaultLoginMode(settingsObject != nullptr && settingsObject->hasGUISupport());
        // The mode is captured by value, so the option builders run later still see it.
        registry->emplace_back("login", cli::CommandEntry{"Login to Quillbeam account",
                                                          [mode](CLI::App& parser) {
                                                            addLoginOptions(parser, "login", mode);
                                                          }});
        registry->emplace_back("register",
                               cli::CommandEntry{"Register/Login to Quillbeam account (alias for login)",
                                                 [mode](CLI::App& parser) {
                                                   addLoginOptions(parser, "register", mode);
                                                 }});
        // An empty builder means logout and status take no options.
        registry->emplace_back("logout", cli::CommandEntry{"Logout and clear credentials", {}});
        registry->emplace_back("status", cli::CommandEntry{"Show authentication status", {}});
      }));
  kernel::QBMEvent::cliArgumentsGlobalOptionsRegister.subscribe(
      kernel::Observer(&GLOBAL_REGISTER_OBSERVER, [](const kernel::EventArgs& args) {
        args.get<CLI::App*>("parser")
            ->add_flag("--enable-reporting")
            ->description("Enable error reporting to Quillbeam server for exception diagnostics");
      }));
  kernel::QBMEvent::cliArgumentsGlobalOptionsStore.subscribe(
      kernel::Observer(&GLOBAL_STORE_OBSERVER, [](const kernel::EventArgs& args) {
        handleEnableReporting(*args.get<cli::Arguments*>("args"));
      }));
  kernel::QBMEvent::cliArgumentsShareOptionsRegister.subscribe(
      kernel::Observer(&SHARE_REGISTER_OBSERVER, [](const kernel::EventArgs& args) {
        args.get<CLI::App*>("parser")
            ->add_option("--alias",
                         "Use custom alias as UID for sharing link (e.g., --alias cool creates "
                         "link with 'cool' as UID)")
            ->type_name("ALIAS");
      }));
  kernel::QBMEvent::cliArgumentsStore.subscribe(
      kernel::Observer(&STORE_OBSERVER, [](const kernel::EventArgs& args) {
        auto& parsed = *args.get<cli::Arguments*>("args");
        auto& policy = *args.get<kernel::ArgPolicy*>("argPolicy");
        // Both handlers see the same policy: account commands set the exit code first, then
        // handleAlias may set it to 1 for a refused share.
        handleAccountCommand(parsed, policy);
        handleAlias(parsed, policy);
      }));
}

void registerAddon() {
  // The add-on depends on "API" and supplies initialize and load as its hooks.
  kernel::registerAddonModule(kernel::AddonModule{ADDON_NAME, initialize, {"API"}, load});
}

}  // namespace qbm::addons::features
