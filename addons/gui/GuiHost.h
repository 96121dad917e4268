#pragma once
// What the desktop module gets from qbm. The module is a shared object loaded with dlopen and
// links none of qbm's static libraries (their singletons would exist twice: a second settings
// object, add-ons manager, secrets cache); every service it needs arrives here, as callables
// bound by qbm to its own instances.
//
// Thread-safety: the callables are safe where the services behind them are; `login` and `share`
// run on worker threads of the window, everything else on the window's thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addons/gui/ResumableUploads.h"
#include "cli/Arguments.h"
#include "kernel/Logging.h"
#include "net/Proxy.h"

namespace qbm::addons::gui {

// Raised the interface whenever GuiHost changes shape; the module refuses another value.
inline constexpr int GUI_HOST_VERSION = 1;

// One input of the share command, as its parser declares it.
struct FormOption {
  std::string name;  // "--json", or the positional's name
  std::string help;
  bool positional = false;
  bool flag = false;
  bool optionalValue = false;        // a value that may be left out (--upload)
  std::vector<std::string> choices;  // empty: free text
};

struct AccountState {
  bool signedIn = false;
  std::string email;
  std::string updateURL;
};

// The service's verdict on this version; `checkVersion` throws when it cannot be had.
struct VersionVerdict {
  bool serverIsNewer = false;
  bool compatible = true;
};

// Result of the early global options of the arguments file.
struct EarlyGlobals {
  std::optional<int> exitCode;
  std::optional<net::ProxyConfig> proxyConfig;
};

// Set in the environment of a run's child process: the program started again with the form's
// words runs them instead of opening another window.
inline constexpr const char* FORM_RUN_VARIABLE = "QBM_GUI_FORM_RUN";

struct GuiHost {
  int version = GUI_HOST_VERSION;
  kernel::Logger logger;
  std::string programVersion;
  std::string serviceBaseURL;  // menu links are relative to it
  std::string supportURL;
  std::filesystem::path staticRoot;
  std::vector<std::string> processArguments;  // without the program name
  std::filesystem::path executable;           // EXE_PATH or the running program
  bool packaged = false;                      // runs as a packaged executable

  // The share command's inputs in declaration order (add-ons' options included).
  std::function<std::vector<FormOption>()> shareForm;
  // Parses "share ..." words with the full parser; a refusal throws std::runtime_error.
  std::function<cli::Arguments(const std::vector<std::string>& words)> parseShare;
  // The global options among `words` (unknown words ignored), handled as on the command line.
  std::function<EarlyGlobals(const std::vector<std::string>& words)> applyGlobals;
  // Add-on commands and share validation; an exit code ends the run.
  std::function<std::optional<int>(cli::Arguments& args)> validate;
  // False after `showMessage` when the service refuses this version.
  std::function<bool(const std::function<void(const std::string&)>& showMessage)> compatible;
  std::function<VersionVerdict()> checkVersion;
  std::function<AccountState()> account;
  // The web sign-in; blocks until it succeeds or fails.
  std::function<bool()> login;
  std::function<std::filesystem::path(const std::string& filename)> findConfig;
  std::function<std::optional<std::string>(const std::string& key)> secret;
  std::function<void(const std::string& key, const std::string& value)> addSecret;
  std::function<void(const std::string& key)> removeSecret;
  std::function<bool()> secretFileExists;
  std::function<void()> restartErrorReporting;
  std::string errorReportingEndpoint;
  std::function<bool(const std::string& url)> openURL;
  // The typed environment reader's flag (true, 1, yes, ... ; default false).
  std::function<bool(const char* name)> envFlag;

  cli::ShareFunction share;
  // Ends a share running on a worker thread of this process, and clears that request after it.
  std::function<void()> interruptShare;
  std::function<void()> clearInterrupt;

  // Uploads that can be continued; empty while the upload add-on offers none.
  std::shared_ptr<ResumableUploads> resumable;
};

}  // namespace qbm::addons::gui

// The module's one exported symbol: runs the desktop and answers the exit status.
extern "C" int qbm_gui_run(const qbm::addons::gui::GuiHost* host);
using QbmGuiRunFunction = int (*)(const qbm::addons::gui::GuiHost*);
inline constexpr const char* QBM_GUI_ENTRY_SYMBOL = "qbm_gui_run";
