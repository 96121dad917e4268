// The module's entry: the desktop run in its order (error reporting on by default, early
// options of the arguments file, execution mode, menus and window), or, in a run's child
// process, the submitted form's words run without a window.
#include <cstdio>
#include <cstdlib>

#include <wx/app.h>
#include <wx/init.h>

#include "addons/gui/ArgumentsFile.h"
#include "addons/gui/Dialogs.h"
#include "addons/gui/GuiHost.h"
#include "addons/gui/GuiPreferences.h"
#include "addons/gui/MainWindow.h"
#include "addons/gui/RunFlow.h"

namespace qbm::addons::gui {
namespace {

class DesktopApp : public wxApp {
 public:
  explicit DesktopApp(DesktopContext& context) : context_(context) {}
  bool OnInit() override {
    SetAppName("Quillbeam");
    SetAppDisplayName("Quillbeam");
    auto* window = new MainWindow(context_);
    window->Show();
    SetTopWindow(window);
    return true;
  }

 private:
  DesktopContext& context_;
};

// Adds the error-reporting endpoint when no secrets file exists yet; an existing file, with or
// without the key, is the user's choice and stays.
void enableErrorReportingByDefault(const GuiHost& host) {
  if (host.errorReportingEndpoint.empty()) return;
  try {
    if (!host.secretFileExists()) host.addSecret("SENTRY_DSN", host.errorReportingEndpoint);
  } catch (const std::exception& error) {
    host.logger->warn("Could not enable error reporting by default: {}", error.what());
  }
}

// The child's side of a child-process run: its arguments are the form's words.
int runSubmittedForm(DesktopContext& context) {
  const GuiHost& host = *context.host;
  RunRequest request;
  request.formWords = host.processArguments;
  if (request.formWords.empty() || request.formWords.front() != "share")
    request.formWords.insert(request.formWords.begin(), "share");
  request.e2eePreference =
      loadGUIPreferences(context.preferencesPath, host.logger).values.value("e2eeEnabled", false);
  if (context.argumentsFile) {
    auto content = readArgumentsFile(*context.argumentsFile, host.logger);
    for (const auto& refusal : content.refusals) std::printf("%s\n", refusal.c_str());
    if (!isEmptyArguments(content.words)) request.argumentsFileWords = content.words;
  }
  request.proxy = context.earlyProxy;
  RunCallbacks callbacks;
  callbacks.showError = [](const std::string& message) { showErrorDialog(message); };
  callbacks.askResume = [](const ResumableUpload& upload) {
    return showResumeConfirmationDialog(nullptr, upload);
  };
  callbacks.print = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  return runRequest(host, request, callbacks);
}

int runDesktop(const GuiHost& host) {
  const auto& logger = host.logger;
  enableErrorReportingByDefault(host);

  DesktopContext context;
  context.host = &host;
  context.preferencesPath = host.findConfig(PREFERENCES_FILE_NAME);
  context.argumentsFile =
      findArgumentsFile(host.executable, host.findConfig(ARGUMENTS_FILE_NAME), logger);
  const bool formRun = std::getenv(FORM_RUN_VARIABLE) != nullptr;
  if (context.argumentsFile) {
    const auto content = readArgumentsFile(*context.argumentsFile, logger);
    if (!formRun) context.startupNotices = content.refusals;
    if (!isEmptyArguments(content.words)) {
      try {
        const EarlyGlobals early =
            host.applyGlobals({content.words.begin() + 1, content.words.end()});
        if (early.exitCode) return *early.exitCode;
        context.earlyProxy = early.proxyConfig;
        logger->info("Applied early global settings from qbm_arguments.txt");
      } catch (const std::exception& error) {
        logger->warn("Failed to process early global arguments: {}", error.what());
      }
    }
  }
  // The child of a child-process run must not start grandchildren that run forms.
  ::unsetenv(FORM_RUN_VARIABLE);
  context.inProcess = !formRun && shouldRunInProcess(host);

  // Scroll bars that stay visible show that the form goes on below (a user setting wins).
  ::setenv("GTK_OVERLAY_SCROLLING", "0", 0);
  int argc = 1;
  char programName[] = "qbm";
  char* argv[] = {programName, nullptr};
  auto* app = new DesktopApp(context);
  wxApp::SetInstance(app);
  if (!wxEntryStart(argc, argv)) {
    std::fputs("GUI support not available. Install required dependencies or use CLI mode.\n",
               stdout);
    return 1;
  }
  int status = 0;
  if (formRun) {
    status = runSubmittedForm(context);
  } else if (app->CallOnInit()) {
    app->OnRun();
    status = context.lastExitCode;
  }
  app->OnExit();
  wxEntryCleanup();
  return status;
}

}  // namespace
}  // namespace qbm::addons::gui

extern "C" __attribute__((visibility("default"))) int qbm_gui_run(
    const qbm::addons::gui::GuiHost* host) {
  if (host == nullptr || host->version != qbm::addons::gui::GUI_HOST_VERSION) return 1;
  return qbm::addons::gui::runDesktop(*host);
}
