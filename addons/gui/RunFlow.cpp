/*
 * Turns a submitted form into a share run. formWords renders the form's values as share words.
 * runRequest layers parsed words with mergeArguments: the form over a bare "share" command's
 * defaults, then the arguments file over both. It then applies the end-to-end preference,
 * validates, offers a resume and hands the result to the host's share. getDefaultSharingFile and
 * shouldRunInProcess decide, before any run, which item to preselect and where runs happen.
 */
#include "addons/gui/RunFlow.h"

#include <filesystem>

#include "settings/Constants.h"

namespace qbm::addons::gui {

std::string getDefaultSharingFile(const std::filesystem::path& executable) {
  std::error_code error;
  std::vector<std::filesystem::directory_entry> others;
  // An error opening the directory yields an end iterator, so the list stays empty and the answer
  // is empty.
  for (const auto& entry : std::filesystem::directory_iterator(executable.parent_path(), error)) {
    if (entry.path().filename() == executable.filename()) continue;
    others.push_back(entry);
    // A second entry besides the executable settles the answer as empty without listing the rest.
    if (others.size() > 1) return {};
  }
  // Only a lone entry that is not a directory counts; an empty directory or a lone subdirectory
  // answers empty.
  if (others.size() != 1 || others.front().is_directory(error)) return {};
  return others.front().path().string();
}

bool shouldRunInProcess(const GuiHost& host) {
  // GUI_FORK is checked first, so with both flags set runs go to a child process.
  if (host.envFlag("GUI_FORK")) {
    host.logger->info("GUI_FORK is set: running shares in a child process");
    return false;
  }
  if (host.envFlag("GUI_NO_FORK")) {
    host.logger->info("GUI_NO_FORK is set: running shares in-process");
    return true;
  }
  host.logger->info("Running shares in a child process");
  return false;
}

std::vector<std::string> formWords(const std::vector<FormOption>& options,
                                   const std::map<std::string, std::string>& values) {
  std::vector<std::string> words{"share"};
  for (const auto& option : options) {
    const auto found = values.find(option.name);
    if (found == values.end()) continue;
    const std::string& value = found->second;
    // Positional values go in bare, in option order, and empty ones are dropped; a flag appears
    // only for the exact text "true".
    if (option.positional) {
      if (!value.empty()) words.push_back(value);
    } else if (option.flag) {
      if (value == "true") words.push_back(option.name);
    } else if (!value.empty()) {
      // "--name=value" keeps a value that starts with a dash from reading as an option.
      words.push_back(option.name + "=" + value);
    }
  }
  return words;
}

cli::Arguments mergeArguments(const cli::Arguments& base, const cli::Arguments& override,
                              const kernel::Logger& logger) {
  // Override values win only when present; flags are ORed, so an override can set a base flag but
  // never clear it.
  cli::Arguments merged = base;
  auto text = [](std::optional<std::string>& into, const std::optional<std::string>& from) {
    if (from) into = from;
  };
  auto flag = [](bool& into, bool from) { into = into || from; };
  if (override.file) {
    std::error_code error;
    // The error_code overload makes an unreadable path count as missing, which keeps the base's
    // file.
    if (std::filesystem::exists(*override.file, error)) {
      merged.file = override.file;
    } else {
      logger->warn("File specified in qbm_arguments.txt does not exist: {}", *override.file);
    }
  }
  flag(merged.version, override.version);
  flag(merged.cli, override.cli);
  text(merged.logLevel, override.logLevel);
  text(merged.proxy, override.proxy);
  text(merged.json, override.json);
  text(merged.upload, override.upload);
  flag(merged.resume, override.resume);
  if (override.pause) merged.pause = override.pause;
  // Zero maxDownloads or timeout, and an authUser equal to the default name, count as not given,
  // so an override cannot set these back to their defaults.
  if (override.maxDownloads != 0) merged.maxDownloads = override.maxDownloads;
  if (override.timeout != 0) merged.timeout = override.timeout;
  if (override.port) merged.port = override.port;
  if (override.authUser != settings::DEFAULT_AUTH_USER_NAME) merged.authUser = override.authUser;
  text(merged.authPassword, override.authPassword);
  flag(merged.forceRelay, override.forceRelay);
  flag(merged.e2ee, override.e2ee);
  for (const auto& [key, value] : override.extras.items()) {
    // Null and false extras are skipped, so an override cannot remove a key the base set.
    if (value.is_null() || value == false) continue;
    merged.extras[key] = value;
  }
  return merged;
}

int runRequest(const GuiHost& host, const RunRequest& request, const RunCallbacks& callbacks) {
  const auto& logger = host.logger;
  // An incompatible host is reported through showError and the run answers 1.
  if (!host.compatible(callbacks.showError)) return 1;

  cli::Arguments args;
  try {
    // Any exception from either parse is printed and the run answers 2.
    args = mergeArguments(host.parseShare({"share"}), host.parseShare(request.formWords), logger);
  } catch (const std::exception& error) {
    callbacks.print(std::string("Error: ") + error.what());
    return 2;
  }
  if (request.argumentsFileWords) {
    callbacks.print("Loading advanced arguments from: qbm_arguments.txt");
    try {
      args = mergeArguments(args, host.parseShare(*request.argumentsFileWords), logger);
      logger->info("Successfully merged {} arguments from qbm_arguments.txt",
                   request.argumentsFileWords->size() - 1);
    } catch (const std::exception& error) {
      // A refused file is reported and left out; the form alone still shares.
      callbacks.print(std::string("qbm_arguments.txt refused: ") + error.what());
    }
  }
  // The preference only turns end-to-end on; unset, the value from the form or file stands.
  if (request.e2eePreference) {
    args.e2ee = true;
    logger->info("E2EE enabled from GUI preferences");
  }
  try {
    // A returned exit code ends the run with it; an exception from validate is only logged and the
    // run goes on.
    if (auto exitCode = host.validate(args)) return *exitCode;
  } catch (const std::exception& error) {
    logger->warn("Error during argument validation: {}", error.what());
  }
  // The offer needs an upload, a file and a resumable host; a lookup error means no offer, and
  // without a match args.resume keeps its merged value.
  if (args.upload && args.file && host.resumable) {
    std::optional<ResumableUpload> resumable;
    try {
      resumable = host.resumable->find(*args.file, *args.upload);
    } catch (const std::exception& error) {
      logger->debug("No resume offered: {}", error.what());
    }
    if (resumable) {
      args.resume = callbacks.askResume(*resumable);
      callbacks.print(args.resume ? "Resuming the interrupted upload" : "Starting the upload over");
    }
  }
  return host.share(args, request.proxy);
}

}  // namespace qbm::addons::gui
