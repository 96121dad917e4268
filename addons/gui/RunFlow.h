#pragma once
// What happens when the window's Run button is pressed, without the widgets: the form's values
// become the words of a share command, merged with the command line's defaults and the arguments
// file (file over form over defaults), the end-to-end preference applied, the share validated,
// the resume offer made, and the share run.
//
// Thread-safety: runRequest runs on the thread of the run (the window's worker, or the main thread
// of a child process); `askResume` and `message` are the caller's to marshal to the window.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "addons/gui/GuiHost.h"

namespace qbm::addons::gui {

// The item a packaged executable was shipped with: the one regular file beside it. Empty when
// the directory holds anything else too.
std::string getDefaultSharingFile(const std::filesystem::path& executable);

// GUI_FORK wins over GUI_NO_FORK; neither means a child process.
bool shouldRunInProcess(const GuiHost& host);

// The form's field values (by option name; flags hold "true" when checked) as share words.
std::vector<std::string> formWords(const std::vector<FormOption>& options,
                                   const std::map<std::string, std::string>& values);

// A copy of `base` where every value of `override` that is given (not absent, not false, not
// its default) replaces the base's; a `file` that does not exist is not taken.
cli::Arguments mergeArguments(const cli::Arguments& base, const cli::Arguments& override,
                              const kernel::Logger& logger);

struct RunRequest {
  std::vector<std::string> formWords;  // "share" and the form's words
  bool e2eePreference = false;
  std::optional<std::vector<std::string>> argumentsFileWords;  // absent: no (or empty) file
  std::optional<net::ProxyConfig> proxy;                        // from the early globals
};

struct RunCallbacks {
  std::function<void(const std::string&)> showError;  // modal error box
  std::function<bool(const ResumableUpload&)> askResume;
  std::function<void(const std::string&)> print;  // a line for the run's output
};

// Steps 1 to 7 of a submitted form; answers the exit status.
int runRequest(const GuiHost& host, const RunRequest& request, const RunCallbacks& callbacks);

}  // namespace qbm::addons::gui
