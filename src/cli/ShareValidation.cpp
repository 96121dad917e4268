/*
 * Runs the add-ons' argument observers first. Then, for the share command or when no command is
 * given, it checks share option combinations. The checks run in a fixed order, and only the first
 * refused combination is printed, with status 1.
 */
#include "cli/ShareValidation.h"

#include "cli/CliEvents.h"
#include "settings/Constants.h"
#include "settings/SettingsGetter.h"
#include "util/Console.h"

namespace qbm::cli {

std::optional<int> processArgumentsAndCommands(Arguments& args) {
  // An observer's exit code ends processing before any share check, even for "share".
  if (auto exitCode = triggerArgumentsStore(args)) return exitCode;
  if (!args.command || *args.command == "share") return validateShareArguments(args);
  return std::nullopt;
}

std::optional<int> validateShareArguments(const Arguments& args) {
  // Reads upload support from the settings singleton. The two-argument overload takes the answer
  // directly instead.
  return validateShareArguments(args, settings::SettingsGetter::getInstance().hasUploadSupport());
}

std::optional<int> validateShareArguments(const Arguments& args, bool uploadSupported) {
  // Prints every line of the message, then answers status 1.
  const auto refuse = [](std::initializer_list<const char*> lines) {
    for (const char* line : lines) util::flushPrint(line);
    return std::optional<int>(1);
  };
  // Missing upload support is reported before the --pause and --resume rules, so a build without
  // the add-on always gets this message first.
  if (args.upload && !uploadSupported) {
    return refuse({"Error: --upload option requires Upload addon (addons/Upload)",
                   "Install the Upload addon, or share in P2P mode without --upload"});
  }
  if (args.pause && !args.upload) {
    return refuse(
        {"Error: --pause requires --upload", "Use: --upload <duration> --pause <percentage>"});
  }
  // Both bounds are inclusive: 1 and 99 pass, while 0 and 100 are refused.
  if (args.pause && (*args.pause < 1 || *args.pause > 99)) {
    return refuse({"Error: --pause percentage must be between 1 and 99"});
  }
  if (args.resume && !args.upload) {
    return refuse({"Error: --resume flag can only be used with --upload"});
  }
  if (args.pause && args.resume) {
    return refuse({"Error: --pause and --resume cannot be used together",
                   "Use --pause to pause a new upload, or --resume to continue a paused upload"});
  }
  // A user name other than the default needs a password, and an empty password counts as missing.
  if (args.authUser != settings::DEFAULT_AUTH_USER_NAME &&
      (!args.authPassword || args.authPassword->empty())) {
    return refuse({"Error: --auth-user requires --auth-password",
                   "Use --auth-password to enable authentication (username defaults to 'qbm' if "
                   "not specified)"});
  }
  return std::nullopt;
}

}  // namespace qbm::cli
