#pragma once
// The desktop window: the share form generated from the share command's inputs, the menus, the
// Run and Stop buttons and the output console that shows the run's lines as they come.
//
// A run happens in a child process (the program started again with the form's words) or, with
// GUI_NO_FORK, on a worker thread of this process whose standard output and error are teed into
// the console. Stop interrupts either: SIGINT to the child (SIGKILL after a grace period), or the
// share's interrupt for the worker; both end the share's tunnel as Ctrl+C would.
//
// Thread-safety: widgets are touched on the wx main thread only; run threads hand their lines
// and their end over with CallAfter.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include "addons/gui/ArgumentsFile.h"
#include "addons/gui/GuiHost.h"

class wxButton;
class wxCheckBox;
class wxChoice;
class wxComboBox;
class wxMenu;
class wxMenuBar;
class wxRadioButton;
class wxScrolledWindow;
class wxTextCtrl;

namespace qbm::addons::gui {

// What the desktop run worked out before the window opened.
struct DesktopContext {
  const GuiHost* host = nullptr;
  std::filesystem::path preferencesPath;
  std::optional<std::filesystem::path> argumentsFile;
  bool inProcess = false;
  std::optional<net::ProxyConfig> earlyProxy;
  std::vector<std::string> startupNotices;  // refusals to show in the console once it exists
  int lastExitCode = 0;
};

class MainWindow : public wxFrame {
 public:
  explicit MainWindow(DesktopContext& context);
  ~MainWindow() override;

 private:
  struct Field {
    FormOption option;
    wxTextCtrl* text = nullptr;
    wxCheckBox* check = nullptr;
    wxComboBox* combo = nullptr;
  };

  void buildMenus();
  wxMenu* accountMenu();
  std::string accountTitle() const;
  void buildForm(wxWindow* parent, wxSizer* sizer);
  std::map<std::string, std::string> formValues() const;

  void onRun();
  void onStop();
  void onClose(wxCloseEvent& event);
  void startChild(const std::vector<std::string>& words);
  void startInProcess(const std::vector<std::string>& words);
  void runFinished(int exitCode);
  void appendLine(const std::string& line);
  void appendText(const std::string& text);

  void toggleE2EE(bool checked);
  void toggleErrorReporting(bool checked);
  void startSignIn();

  DesktopContext& context_;
  const GuiHost& host_;
  std::vector<FormOption> options_;
  std::vector<Field> fields_;
  wxTextCtrl* filePath_ = nullptr;
  wxRadioButton* directShare_ = nullptr;
  wxRadioButton* uploadShare_ = nullptr;
  wxComboBox* uploadChoice_ = nullptr;
  wxButton* run_ = nullptr;
  wxButton* stop_ = nullptr;
  wxTextCtrl* console_ = nullptr;
  wxMenuBar* menuBar_ = nullptr;
  int accountMenuIndex_ = 0;
  int activateItemId_ = wxID_NONE;

  // The run in progress.
  bool running_ = false;
  bool stopRequested_ = false;  // an in-process run was interrupted from here
  bool closeWhenDone_ = false;
  pid_t child_ = -1;  // reaped only on this thread, so the id is never a stranger's
  std::thread reader_;
  std::thread worker_;
  std::optional<std::chrono::steady_clock::time_point> killAt_;
  wxTimer stopTimer_;
  std::shared_ptr<std::atomic<bool>> alive_;  // false once the window is gone
};

}  // namespace qbm::addons::gui
