/*
 * The desktop's main window: a menu bar (account, preferences, help links, an optional update
 * notice), a form built from the share command's options, Run and Stop buttons, and a console. A
 * run either spawns the program again as a child process with the form's words, or runs in this
 * process on a worker thread while stdout and stderr point into a pipe. In both cases a reader
 * thread forwards output to the console through CallAfter and ends by queuing runFinished, which
 * reaps the child, joins the threads and re-enables Run. The shared `alive_` flag makes callbacks
 * queued after the window is destroyed do nothing.
 */
#include "addons/gui/MainWindow.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "addons/gui/Dialogs.h"
#include "addons/gui/GuiPreferences.h"
#include "addons/gui/RunFlow.h"

// The process environment, copied into the child's environment by startChild.
extern char** environ;

namespace qbm::addons::gui {
namespace {

constexpr int MARGIN = 8;
constexpr int HELP_WRAP = 520;
// A child asked to stop gets this long to close its tunnel before it is killed.
constexpr std::chrono::seconds STOP_GRACE{10};
// The share option shown as a radio group instead of a plain field; formValues reads its value
// from that group.
constexpr const char* UPLOAD_OPTION = "--upload";

wxString fromUtf8(const std::string& text) { return wxString::FromUTF8(text.c_str()); }

// Example: "--share-duration" becomes "Share duration": leading dashes are dropped, inner dashes
// become spaces and the first letter is raised.
std::string windowLabel(const FormOption& option) {
  if (option.positional) return "File or Folder";
  std::string label = option.name.substr(option.name.find_first_not_of('-'));
  for (auto& c : label)
    if (c == '-') c = ' ';
  // The unsigned char cast keeps toupper defined for bytes above 127, such as UTF-8 lead bytes.
  if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return label;
}

wxStaticText* helpText(wxWindow* parent, const std::string& text) {
  auto* help = new wxStaticText(parent, wxID_ANY, fromUtf8(text));
  help->SetForegroundColour(wxColour(90, 90, 90));
  help->Wrap(HELP_WRAP);
  return help;
}

// Runs `work` on the wx main thread and waits for its answer (worker threads only).
template <class Work>
auto onWindowThread(Work work) -> decltype(work()) {
  // Capturing `answer` and `work` by reference is sound because this frame blocks in future.get()
  // until the queued call has run. Calling it from the window thread would deadlock, since the
  // queued call only runs when that thread returns to its event loop.
  std::promise<decltype(work())> answer;
  auto future = answer.get_future();
  wxTheApp->CallAfter([&answer, &work] { answer.set_value(work()); });
  return future.get();
}

// Continues after partial writes and retries on EINTR. Any other error drops the rest of the data.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Example: a child ended by SIGKILL (signal 9) gives 137, the shell's convention. A normal exit
// gives its own code.
int exitStatusOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

}  // namespace

// stopTimer_ is owned by this frame, so its ticks reach the wxEVT_TIMER handler bound below.
MainWindow::MainWindow(DesktopContext& context)
    : wxFrame(nullptr, wxID_ANY, "Quillbeam", wxDefaultPosition, wxSize(610, 630)),
      context_(context),
      host_(*context.host),
      stopTimer_(this),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  // Must run before the notices loop at the end: loading preferences here may add a notice to
  // startupNotices.
  buildMenus();

  auto* root = new wxPanel(this);
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* description =
      new wxStaticText(root, wxID_ANY, "Quillbeam makes file sharing fast, simple, and secure.");
  column->Add(description, 0, wxALL, MARGIN);

  auto* form = new wxScrolledWindow(root, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                    wxVSCROLL | wxHSCROLL);
  auto* formSizer = new wxBoxSizer(wxVERTICAL);
  buildForm(form, formSizer);
  form->SetSizer(formSizer);
  form->SetScrollRate(10, 10);
  form->FitInside();
  // The form takes 3 shares of the spare height and the console 2.
  column->Add(form, 3, wxEXPAND | wxLEFT | wxRIGHT, MARGIN);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  run_ = new wxButton(root, wxID_ANY, "&Run");
  stop_ = new wxButton(root, wxID_ANY, "&Stop");
  stop_->Disable();
  buttons->Add(run_, 0, wxRIGHT, MARGIN);
  buttons->Add(stop_, 0);
  column->Add(buttons, 0, wxALL, MARGIN);

  console_ = new wxTextCtrl(root, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                            wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2 | wxTE_WORDWRAP);
  column->Add(console_, 2, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, MARGIN);
  root->SetSizer(column);

  // Wide enough for the form's widest row, so no label is cut at larger fonts; the height
  // scrolls.
  const int needed = formSizer->GetMinSize().x + 2 * MARGIN + 40;
  // Example: a form 700 pixels wide gives needed = 756, so the window opens 756 wide. The minimum
  // width is capped at 1200, so a very wide form cannot force a larger minimum.
  SetSize(wxSize(std::max(610, needed), 630));
  SetMinSize(wxSize(std::min(std::max(610, needed), 1200), 400));

  run_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onRun(); });
  stop_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onStop(); });
  Bind(wxEVT_CLOSE_WINDOW, &MainWindow::onClose, this);
  // Ticks every 200 ms only after Stop on a child. SIGKILL is sent once, after the grace time has
  // passed; resetting killAt_ prevents a repeat.
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    if (child_ > 0 && killAt_ && std::chrono::steady_clock::now() >= *killAt_) {
      ::kill(child_, SIGKILL);
      killAt_.reset();
    }
  });

  // Notices go both to the console and to the terminal that started the window.
  for (const auto& notice : context_.startupNotices) {
    appendLine(notice);
    std::printf("%s\n", notice.c_str());
  }
  std::fflush(stdout);
}

// Kills and reaps the child synchronously. The worker is joined before the reader because, in an
// in-process run, the reader only ends after the worker has written the done pipe. alive_ turns
// false only after the joins, so callbacks the threads queued find it false when they run later.
MainWindow::~MainWindow() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }
  if (worker_.joinable()) {
    host_.interruptShare();
    worker_.join();
  }
  if (reader_.joinable()) reader_.join();
  *alive_ = false;
}

// ---- menus ----

std::string MainWindow::accountTitle() const {
  // Exceptions from the account lookup are logged and shown as not signed in.
  std::string title = "\U0001f464 &Account \u2013 ";
  try {
    const AccountState account = host_.account();
    if (account.signedIn) return title + "(" + account.email + ")";
  } catch (const std::exception& error) {
    host_.logger->warn("Account state unavailable: {}", error.what());
  }
  return title + "not signed in on this device";
}

wxMenu* MainWindow::accountMenu() {
  auto* menu = new wxMenu;
  // Menu commands reach the frame, so each item is bound on the frame with its own fresh id.
  const int settingsId = wxWindow::NewControlId();
  menu->Append(settingsId, wxString::FromUTF8("\U0001f510 User &Settings"));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { host_.openURL(host_.serviceBaseURL + "/user/settings"); },
       settingsId);
  bool signedIn = false;
  try {
    signedIn = host_.account().signedIn;
  } catch (const std::exception&) {
  }
  // The activate item appears when not signed in or when the state cannot be read. Its id is kept
  // so a successful sign-in can remove it.
  if (!signedIn) {
    activateItemId_ = wxWindow::NewControlId();
    menu->Append(activateItemId_, wxString::FromUTF8("\U0001f4f2 &Activate This Device"));
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { startSignIn(); }, activateItemId_);
  }
  return menu;
}

void MainWindow::buildMenus() {
  menuBar_ = new wxMenuBar;
  menuBar_->Append(accountMenu(), fromUtf8(accountTitle()));
  // The account menu is the first one appended, so its index is 0.
  accountMenuIndex_ = 0;

  auto* preferences = new wxMenu;
  const int e2eeId = wxWindow::NewControlId();
  const int reportingId = wxWindow::NewControlId();
  preferences->AppendCheckItem(e2eeId,
                               wxString::FromUTF8("\U0001f510 Enable &End-to-End Encryption"));
  preferences->AppendCheckItem(reportingId, wxString::FromUTF8("\U0001f4ca Enable Error &Reporting"));
  const LoadedPreferences loaded = loadGUIPreferences(context_.preferencesPath, host_.logger);
  if (loaded.problem) context_.startupNotices.push_back(*loaded.problem);
  preferences->Check(e2eeId, loaded.values.value("e2eeEnabled", false));
  // This check mirrors whether the SENTRY_DSN secret exists, not the preferences file.
  preferences->Check(reportingId, host_.secret("SENTRY_DSN").has_value());
  Bind(wxEVT_MENU, [this](wxCommandEvent& event) { toggleE2EE(event.IsChecked()); }, e2eeId);
  Bind(wxEVT_MENU,
       [this, preferences, reportingId](wxCommandEvent& event) {
         toggleErrorReporting(event.IsChecked());
         // Re-reads the secret after the toggle, so a refused or failed change (no endpoint, a
         // throwing addSecret) shows the real state instead of the clicked one.
         preferences->Check(reportingId, host_.secret("SENTRY_DSN").has_value());
       },
       reportingId);
  menuBar_->Append(preferences, wxString::FromUTF8("\U0001f527 &Preferences"));

  auto* help = new wxMenu;
  // Every link except Support is relative to serviceBaseURL.
  const std::vector<std::pair<std::string, std::string>> links{
      {"\U0001f393 Tutorial", host_.serviceBaseURL + "/tutorial"},
      {"\U0001f4ac Support", host_.supportURL},
      {"\U0001f575\ufe0f\u200d\u2642\ufe0f Privacy Policy", host_.serviceBaseURL + "/static/Privacy.html"},
      {"\U0001f4dc Terms of Usage", host_.serviceBaseURL + "/static/TermsOfUsage.html"}};
  for (const auto& [title, url] : links) {
    const int id = wxWindow::NewControlId();
    help->Append(id, fromUtf8(title));
    Bind(wxEVT_MENU, [this, link = url](wxCommandEvent&) { host_.openURL(link); }, id);
  }
  menuBar_->Append(help, fromUtf8("&Help (v" + host_.programVersion + ")"));

  // A version check that fails leaves the update menu out; the window opens regardless.
  try {
    const VersionVerdict verdict = host_.checkVersion();
    if (!verdict.compatible || verdict.serverIsNewer) {
      auto* update = new wxMenu;
      const int id = wxWindow::NewControlId();
      update->Append(id, wxString::FromUTF8("\u2b07\ufe0f Download latest version"));
      // The update URL is read from the account state at click time, not when the menu is built.
      Bind(wxEVT_MENU, [this](wxCommandEvent&) { host_.openURL(host_.account().updateURL); }, id);
      // An incompatible version takes the warning label; otherwise the menu only offers the newer
      // version.
      menuBar_->Append(update, wxString::FromUTF8(verdict.compatible
                                                      ? "\u2728 Update available!"
                                                      : "\u26a0\ufe0f VERSION INCOMPATIBLE!"));
    }
  } catch (const std::exception& error) {
    host_.logger->warn("Version check failed, update menu left out: {}", error.what());
  }
  SetMenuBar(menuBar_);
}

void MainWindow::toggleE2EE(bool checked) {
  if (checked) {
    wxMessageBox(wxString::FromUTF8(
                     "End-to-end encryption protects your files with strong encryption.\n\n"
                     "Recipients can download using:\n"
                     "  \u2022 Any web browser (recommended)\n"
                     "  \u2022 Quillbeam CLI\n\n"
                     "Note: Basic tools like curl/wget won't work with encrypted files."),
                 "End-to-End Encryption", wxOK | wxICON_INFORMATION, this);
  }
  // Reloads the file so other keys are kept. If the file was corrupt, this holds the defaults, so
  // the save replaces the corrupt file with the defaults plus this flag.
  nlohmann::json preferences = loadGUIPreferences(context_.preferencesPath, host_.logger).values;
  preferences["e2eeEnabled"] = checked;
  // Only success is logged here; saveGUIPreferences logs its own failure.
  if (saveGUIPreferences(context_.preferencesPath, preferences, host_.logger))
    host_.logger->info("E2EE encryption preference saved: {}", checked);
}

void MainWindow::toggleErrorReporting(bool checked) {
  if (checked) {
    // Returns without adding the secret; the menu handler then clears the checkmark again.
    if (host_.errorReportingEndpoint.empty()) {
      // Without a configured endpoint there is nowhere to send reports to.
      wxMessageBox("No error-reporting endpoint is configured for this installation.",
                   "Error Reporting", wxOK | wxICON_INFORMATION, this);
      return;
    }
    wxMessageBox(wxString::FromUTF8(
                     "Error reporting helps improve Quillbeam by sending crash reports and errors.\n\n"
                     "What is sent:\n  \u2022 Error messages and stack traces\n"
                     "  \u2022 Application version\n\n"
                     "What is NOT sent:\n  \u2022 Your files or file contents\n"
                     "  \u2022 Personal information\n\n"
                     "You can disable this anytime in Preferences."),
                 "Error Reporting", wxOK | wxICON_INFORMATION, this);
    try {
      // A throwing addSecret skips restartErrorReporting.
      host_.addSecret("SENTRY_DSN", host_.errorReportingEndpoint);
      host_.logger->info("Error reporting enabled - SENTRY_DSN added to .secret");
      host_.restartErrorReporting();
    } catch (const std::exception& error) {
      host_.logger->warn("Could not enable error reporting: {}", error.what());
    }
    return;
  }
  // Disabling only removes the secret; reporting keeps running until the next start, as the
  // message says.
  wxMessageBox("Error reporting has been disabled.\n\n"
               "This change will take effect after you restart Quillbeam.",
               "Error Reporting Disabled", wxOK | wxICON_INFORMATION, this);
  try {
    host_.removeSecret("SENTRY_DSN");
    host_.logger->info("Error reporting disabled - SENTRY_DSN removed from .secret");
  } catch (const std::exception& error) {
    host_.logger->warn("Could not disable error reporting: {}", error.what());
  }
}

// Shows a modeless wait dialog and runs the blocking login on a detached thread. The shared SignIn
// state outlives both, and its `cancelled` flag tells the window-thread callback that the dialog
// is already gone, so it is destroyed once.
void MainWindow::startSignIn() {
  struct SignIn {
    std::atomic<bool> cancelled{false};
    wxDialog* dialog = nullptr;
  };
  auto state = std::make_shared<SignIn>();
  auto* dialog = new wxDialog(this, wxID_ANY, "Complete Activation in Browser", wxDefaultPosition,
                              wxSize(550, 140));
  state->dialog = dialog;
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(dialog, wxID_ANY,
                               wxString::FromUTF8("\U0001f310 Your browser has been opened to "
                                                  "complete login and activate this device. "
                                                  "\U0001f310\nIf you\u2019d like to cancel, "
                                                  "click below."),
                               wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL),
              0, wxALIGN_CENTER | wxALL, 12);
  auto* cancel = new wxButton(dialog, wxID_CANCEL, "Cancel");
  column->Add(cancel, 0, wxALIGN_CENTER | wxBOTTOM, 12);
  dialog->SetSizer(column);
  const wxSize needed = column->GetMinSize();
  dialog->SetSize(wxSize(std::max(550, needed.x), std::max(140, needed.y + 40)));
  dialog->SetMinSize(needed);
  dialog->CentreOnParent();
  // Cancel and closing the dialog both set the flag before destroying it; the login thread keeps
  // running.
  cancel->Bind(wxEVT_BUTTON, [this, state](wxCommandEvent&) {
    state->cancelled = true;
    state->dialog->Destroy();
    wxMessageBox("Device activation canceled.", "Canceled", wxOK | wxICON_WARNING, this);
  });
  dialog->Bind(wxEVT_CLOSE_WINDOW, [state](wxCloseEvent&) {
    state->cancelled = true;
    state->dialog->Destroy();
  });
  dialog->Show();

  // The login waits on the browser; its thread is not stopped by Cancel, its answer is dropped.
  std::thread([this, state, alive = alive_, host = &host_] {
    // Defaults to failure when login throws.
    bool succeeded = false;
    try {
      succeeded = host->login();
    } catch (const std::exception& error) {
      host->logger->warn("Device activation failed: {}", error.what());
    } catch (...) {
      // An interrupt (Stop of an in-process share wakes every wait) ends the sign-in too.
      host->logger->warn("Device activation interrupted");
    }
    // Once the application object is gone there is nothing left to report to.
    if (!wxTheApp) return;
    wxTheApp->CallAfter([this, state, alive, succeeded] {
      // Checks alive first: when the window is destroyed, `this`, the menu bar and the dialog are
      // not touched.
      if (!*alive || state->cancelled) return;
      state->dialog->Destroy();
      if (!succeeded) {
        wxMessageBox("Device activation failed.", "Login Error", wxOK | wxICON_ERROR, this);
        return;
      }
      wxMessageBox("Device activation successful!", "Success", wxOK | wxICON_INFORMATION, this);
      // Relabels the account menu with the new email and removes the activate item once. Resetting
      // the id prevents a second delete.
      menuBar_->SetMenuLabel(static_cast<size_t>(accountMenuIndex_), fromUtf8(accountTitle()));
      if (activateItemId_ != wxID_NONE) {
        menuBar_->GetMenu(static_cast<size_t>(accountMenuIndex_))->Delete(activateItemId_);
        activateItemId_ = wxID_NONE;
      }
      menuBar_->Refresh();
    });
  }).detach();
}

// ---- form ----

void MainWindow::buildForm(wxWindow* parent, wxSizer* sizer) {
  // options_ is kept because onRun turns the form's values back into words in this same order.
  options_ = host_.shareForm();
  for (const auto& option : options_) {
    // The path field is read-only and changes only through Browse. Packaged builds start with
    // getDefaultSharingFile's answer.
    if (option.positional) {
      sizer->Add(new wxStaticText(parent, wxID_ANY, fromUtf8(windowLabel(option))), 0,
                 wxTOP, MARGIN);
      sizer->Add(helpText(parent, option.help), 0, wxBOTTOM, 4);
      auto* row = new wxBoxSizer(wxHORIZONTAL);
      const std::string defaultFile =
          host_.packaged ? getDefaultSharingFile(host_.executable) : std::string();
      filePath_ = new wxTextCtrl(parent, wxID_ANY, fromUtf8(defaultFile), wxDefaultPosition,
                                 wxDefaultSize, wxTE_READONLY);
      auto* browse = new wxButton(parent, wxID_ANY, "&Browse...");
      row->Add(filePath_, 1, wxRIGHT | wxALIGN_CENTER_VERTICAL, MARGIN);
      row->Add(browse, 0, wxALIGN_CENTER_VERTICAL);
      sizer->Add(row, 0, wxEXPAND);
      browse->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // The chooser starts at the current path, or else at the working directory; if that cannot
        // be read, current_path answers an empty path.
        std::string start = filePath_->GetValue().utf8_string();
        std::error_code error;
        if (start.empty()) start = std::filesystem::current_path(error).string();
        if (auto chosen = FileOrFolderChooser::pick(this, start))
          filePath_->ChangeValue(fromUtf8(*chosen));
      });
      // Stored as a text field, so formValues reads the path like any other text.
      fields_.push_back(Field{option, filePath_, nullptr, nullptr});
      continue;
    }
    // --upload is not added to fields_; formValues adds it only while upload mode is selected.
    if (option.name == UPLOAD_OPTION) {
      auto* box = new wxStaticBoxSizer(wxVERTICAL, parent, "Upload mode");
      directShare_ = new wxRadioButton(
          box->GetStaticBox(), wxID_ANY,
          "Directly share file (P2P, need to keep running for the others download)",
          wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
      uploadShare_ = new wxRadioButton(box->GetStaticBox(), wxID_ANY,
                                       "Upload file to Quillbeam server to share it");
      wxArrayString choices;
      for (const auto& choice : option.choices) choices.Add(fromUtf8(choice));
      // The first choice is preselected. With no choices the field stays empty.
      uploadChoice_ = new wxComboBox(box->GetStaticBox(), wxID_ANY,
                                     choices.empty() ? wxString() : choices[0], wxDefaultPosition,
                                     wxDefaultSize, choices, wxCB_READONLY);
      directShare_->SetValue(true);
      uploadChoice_->Disable();
      box->Add(directShare_, 0, wxALL, 4);
      box->Add(uploadShare_, 0, wxLEFT | wxRIGHT | wxTOP, 4);
      box->Add(helpText(box->GetStaticBox(), "Share duration after upload"), 0, wxLEFT, 28);
      box->Add(uploadChoice_, 0, wxLEFT | wxBOTTOM | wxTOP, 4);
      // The duration list is enabled only while "Upload" is the selected mode.
      auto sync = [this](wxCommandEvent&) { uploadChoice_->Enable(uploadShare_->GetValue()); };
      directShare_->Bind(wxEVT_RADIOBUTTON, sync);
      uploadShare_->Bind(wxEVT_RADIOBUTTON, sync);
      sizer->Add(box, 0, wxEXPAND | wxTOP, MARGIN);
      continue;
    }
    Field field{option, nullptr, nullptr, nullptr};
    if (option.flag) {
      field.check = new wxCheckBox(parent, wxID_ANY, fromUtf8(windowLabel(option)));
      sizer->Add(field.check, 0, wxTOP, MARGIN);
      sizer->Add(helpText(parent, option.help), 0, wxLEFT, 24);
    } else {
      sizer->Add(new wxStaticText(parent, wxID_ANY, fromUtf8(windowLabel(option))), 0, wxTOP,
                 MARGIN);
      sizer->Add(helpText(parent, option.help), 0, wxBOTTOM, 2);
      if (option.choices.empty()) {
        field.text = new wxTextCtrl(parent, wxID_ANY, "");
        sizer->Add(field.text, 0, wxEXPAND | wxTOP, 2);
      } else {
        wxArrayString choices;
        for (const auto& choice : option.choices) choices.Add(fromUtf8(choice));
        // choices cannot be empty in this branch, so choices[0] exists.
        field.combo = new wxComboBox(parent, wxID_ANY, choices[0], wxDefaultPosition,
                                     wxDefaultSize, choices, wxCB_READONLY);
        sizer->Add(field.combo, 0, wxTOP, 2);
      }
    }
    fields_.push_back(field);
  }
}

// Maps each option name to its text. Flags give "true" or "false". Example: with Upload selected
// and "1d" chosen, values["--upload"] = "1d"; with direct share the key is absent. formWords turns
// this map into command words.
std::map<std::string, std::string> MainWindow::formValues() const {
  std::map<std::string, std::string> values;
  for (const auto& field : fields_) {
    if (field.check) {
      values[field.option.name] = field.check->GetValue() ? "true" : "false";
    } else if (field.text) {
      values[field.option.name] = field.text->GetValue().utf8_string();
    } else if (field.combo) {
      values[field.option.name] = field.combo->GetValue().utf8_string();
    }
  }
  if (uploadShare_ && uploadShare_->GetValue())
    values[UPLOAD_OPTION] = uploadChoice_->GetValue().utf8_string();
  return values;
}

// ---- runs ----

void MainWindow::onRun() {
  // A second Run while one is active is ignored.
  if (running_) return;
  console_->Clear();
  const auto words = formWords(options_, formValues());
  running_ = true;
  run_->Disable();
  stop_->Enable();
  // Which path is taken is decided once per window, by the context.
  if (context_.inProcess) {
    startInProcess(words);
  } else {
    startChild(words);
  }
}

// Both pipe ends are close-on-exec. The dup2 actions give the child its own copies on 1 and 2, and
// stdin reads /dev/null, so the child never waits for input.
void MainWindow::startChild(const std::vector<std::string>& words) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    appendLine("Could not start the run: no pipe");
    runFinished(1);
    return;
  }
  const std::string program = host_.executable.string();
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // argv points into argvText, which outlives the posix_spawn call.
  for (auto& word : argvText) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The child is the program again with the form's words; the marker makes it run them.
  std::string marker = std::string(FORM_RUN_VARIABLE) + "=1";
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
  envp.push_back(marker.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // On failure the read end is closed too, and runFinished resets the buttons.
  if (failed != 0) {
    ::close(fds[0]);
    appendLine("Could not start " + program + ": " + std::strerror(failed));
    runFinished(1);
    return;
  }
  // child_ is set only after a successful spawn, so onStop and the destructor never signal a stale
  // id.
  child_ = pid;
  host_.logger->info("Started the run in child process {}", pid);
  reader_ = std::thread([fd = fds[0], pid, alive = alive_, this] {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // Read gives 0 once every writer (the child and anything it started) has closed the pipe.
      if (got <= 0) break;
      // Mirrored on our own output too, for whoever started the window from a terminal.
      writeAll(1, buffer, static_cast<std::size_t>(got));
      wxTheApp->CallAfter([this, alive, text = std::string(buffer, static_cast<std::size_t>(got))] {
        if (*alive) appendText(text);
      });
    }
    ::close(fd);
    // Waits without reaping: the window thread reaps, so `child_` never names a reused id.
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie until runFinished's waitpid. Example: exit(3) gives status
    // 3.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    const int status = exitStatusOf(info);
    wxTheApp->CallAfter([this, alive, status] {
      if (*alive) runFinished(status);
    });
  });
}

// Flushing first sends buffered output to the real streams before they are redirected.
void MainWindow::startInProcess(const std::vector<std::string>& words) {
  std::fflush(stdout);
  std::fflush(stderr);
  int output[2];
  int done[2];
  if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
    appendLine("Could not start the run: no pipe");
    runFinished(1);
    return;
  }
  // Copies of the real stdout and stderr, numbered 3 or higher and close-on-exec. They restore the
  // streams after the run, and the reader mirrors output to savedOut.
  const int savedOut = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int savedErr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  ::dup2(output[1], 1);
  ::dup2(output[1], 2);
  ::close(output[1]);

  RunRequest request;
  request.formWords = words;
  // Read at each run, so a menu toggle takes effect on the next run.
  request.e2eePreference =
      loadGUIPreferences(context_.preferencesPath, host_.logger).values.value("e2eeEnabled", false);
  if (context_.argumentsFile) {
    auto content = readArgumentsFile(*context_.argumentsFile, host_.logger);
    // The arguments file's words are passed only when it holds any.
    if (!isEmptyArguments(content.words)) request.argumentsFileWords = content.words;
  }
  request.proxy = context_.earlyProxy;

  worker_ = std::thread([this, request, savedOut, savedErr, doneFd = done[1]] {
    RunCallbacks callbacks;
    callbacks.showError = [](const std::string& message) {
      // The worker blocks until the dialog is dismissed; `message` stays valid because
      // onWindowThread waits.
      onWindowThread([&message] {
        showErrorDialog(message);
        return true;
      });
    };
    callbacks.askResume = [this](const ResumableUpload& upload) {
      return onWindowThread([this, &upload] { return showResumeConfirmationDialog(this, upload); });
    };
    callbacks.print = [](const std::string& line) {
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    };
    // Stays 1 when runRequest throws.
    int code = 1;
    try {
      code = runRequest(host_, request, callbacks);
      host_.logger->info("In-process CLI execution completed with return code: {}", code);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Oops, something went wrong: %s\n", error.what());
      host_.logger->error("In-process CLI execution failed: {}", error.what());
    } catch (...) {
      host_.logger->error("In-process CLI execution failed");
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    // The raw int goes to the reader only after the streams are restored; closing the write end
    // also wakes the reader's poll with POLLHUP.
    writeAll(doneFd, reinterpret_cast<const char*>(&code), sizeof code);
    ::close(doneFd);
  });

  reader_ = std::thread([this, outFd = output[0], doneFd = done[0], savedOut, savedErr,
                         alive = alive_] {
    char buffer[4096];
    int code = 1;
    auto forward = [&](ssize_t got) {
      writeAll(savedOut, buffer, static_cast<std::size_t>(got));
      wxTheApp->CallAfter([this, alive, text = std::string(buffer, static_cast<std::size_t>(got))] {
        if (*alive) appendText(text);
      });
    };
    for (;;) {
      // Waits on the run's output and on the done pipe together.
      pollfd fds[2] = {{outFd, POLLIN, 0}, {doneFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Output is served first. A read of 0 or an error falls through to the done check.
      if (fds[0].revents & POLLIN) {
        const ssize_t got = ::read(outFd, buffer, sizeof buffer);
        if (got > 0) {
          forward(got);
          continue;
        }
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        // A short read, such as a worker that closed without writing, counts as exit code 1.
        if (::read(doneFd, &code, sizeof code) != sizeof code) code = 1;
        break;
      }
    }
    // The run has restored the streams; what it wrote before that is still in the pipe. A
    // program it started may hold the pipe open, so read only what is there now.
    ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);
    // The non-blocking read ends at EAGAIN, so a descendant holding the pipe open cannot stall the
    // reader.
    for (ssize_t got; (got = ::read(outFd, buffer, sizeof buffer)) > 0;) forward(got);
    ::close(outFd);
    ::close(doneFd);
    ::close(savedOut);
    ::close(savedErr);
    // The joins in runFinished wait for this thread, so it must not reach this point before its
    // last use of the descriptors.
    wxTheApp->CallAfter([this, alive, code] {
      if (*alive) runFinished(code);
    });
  });
}

void MainWindow::onStop() {
  // Stop only acts during a run. A child gets SIGINT and the grace timer; an in-process run is
  // interrupted through the host, and the flag makes runFinished clear that interrupt afterwards.
  if (!running_) return;
  appendLine("Stopping...");
  if (child_ > 0) {
    ::kill(child_, SIGINT);
    killAt_ = std::chrono::steady_clock::now() + STOP_GRACE;
    stopTimer_.Start(200);
  } else if (worker_.joinable()) {
    stopRequested_ = true;
    host_.interruptShare();
  }
  // Disabled after one press, so SIGINT is not sent again.
  stop_->Disable();
}

// Also called directly when a run could not start, with no child and no threads.
void MainWindow::runFinished(int exitCode) {
  if (child_ > 0) {
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }
  killAt_.reset();
  stopTimer_.Stop();
  if (worker_.joinable()) worker_.join();
  if (reader_.joinable()) reader_.join();
  if (stopRequested_) {
    host_.clearInterrupt();
    stopRequested_ = false;
  }
  context_.lastExitCode = exitCode;
  running_ = false;
  const std::string finished = "Finished with exit code " + std::to_string(exitCode);
  appendLine(finished);
  // Also on our own output, where the run's lines were mirrored.
  std::printf("%s\n", finished.c_str());
  std::fflush(stdout);
  run_->Enable();
  stop_->Disable();
  // A close was vetoed during the run; the window goes now that the run has ended.
  if (closeWhenDone_) Destroy();
}

void MainWindow::onClose(wxCloseEvent& event) {
  // When the close cannot be vetoed, the window is destroyed at once and the destructor kills the
  // child or interrupts the share.
  if (running_ && event.CanVeto()) {
    // Closing while a share runs stops it first; the window goes when the run has ended.
    closeWhenDone_ = true;
    onStop();
    event.Veto();
    return;
  }
  Destroy();
}

void MainWindow::appendText(const std::string& text) { console_->AppendText(fromUtf8(text)); }

void MainWindow::appendLine(const std::string& line) { appendText(line + "\n"); }

}  // namespace qbm::addons::gui
