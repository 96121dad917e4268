/*
 * Builds the desktop's modal dialogs with wxWidgets: a plain error message box, a chooser that
 * returns either a file or a folder from one directory tree plus an editable path field, and a
 * confirmation for resuming an interrupted upload. The chooser keeps its choice in chosen_, which
 * is set only by chooseFolder or chooseFile just before they end the dialog with wxID_OK; pick
 * reads it after ShowModal returns. Sizers compute each dialog's minimum size so that larger fonts
 * enlarge the dialog.
 */
#include "addons/gui/Dialogs.h"

#include <algorithm>
#include <filesystem>

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dirctrl.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace qbm::addons::gui {
namespace {

constexpr int MARGIN = 8;

// Text is held as UTF-8 in std::string and converted explicitly from UTF-8 rather than through the
// locale's encoding, so non-ASCII paths and names keep their characters.
wxString fromUtf8(const std::string& text) { return wxString::FromUTF8(text.c_str()); }

// Size, weight and optional colour are applied to a copy of the label's own font, so each label
// can differ from its parent's defaults.
wxStaticText* label(wxWindow* parent, const std::string& text, int points, bool bold,
                    const wxColour* colour = nullptr) {
  auto* widget = new wxStaticText(parent, wxID_ANY, fromUtf8(text));
  wxFont font = widget->GetFont();
  font.SetPointSize(points);
  if (bold) font.SetWeight(wxFONTWEIGHT_BOLD);
  widget->SetFont(font);
  if (colour) widget->SetForegroundColour(*colour);
  return widget;
}

}  // namespace

void showErrorDialog(const std::string& message) {
  wxMessageBox(fromUtf8(message), "Error", wxOK | wxICON_ERROR);
}

std::optional<std::string> FileOrFolderChooser::pick(wxWindow* parent,
                                                     const std::string& startDir) {
  FileOrFolderChooser dialog(parent, startDir);
  // Cancel or closing the window returns another code and gives nothing; the dialog is a local, so
  // it is destroyed when pick returns.
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  return dialog.chosen_;
}

FileOrFolderChooser::FileOrFolderChooser(wxWindow* parent, const std::string& startDir)
    : wxDialog(parent, wxID_ANY, "Choose a file or folder", wxDefaultPosition, wxSize(900, 600),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
  tree_ = new wxGenericDirCtrl(this, wxID_ANY, fromUtf8(startDir), wxDefaultPosition,
                               wxDefaultSize, wxDIRCTRL_3D_INTERNAL);
  tree_->ShowHidden(false);
  if (!startDir.empty()) tree_->ExpandPath(fromUtf8(startDir));
  path_ = new wxTextCtrl(this, wxID_ANY, fromUtf8(startDir), wxDefaultPosition, wxDefaultSize,
                         wxTE_PROCESS_ENTER);
  auto* folder = new wxButton(this, wxID_ANY, "Choose This &Folder");
  auto* hint = new wxStaticText(
      this, wxID_ANY,
      "Tip: Click 'Choose This Folder' to select current folder; 'Choose File' to select a file");
  // Although this button has wxID_OK, its own binding below handles the click without skipping the
  // event, so the dialog ends only through chooseFile's checks.
  auto* file = new wxButton(this, wxID_OK, "Choose &File");
  auto* cancel = new wxButton(this, wxID_CANCEL, "Cancel");

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(folder, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, MARGIN);
  buttons->Add(hint, 1, wxRIGHT | wxALIGN_CENTER_VERTICAL, MARGIN);
  buttons->Add(file, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, MARGIN);
  buttons->Add(cancel, 0, wxALIGN_CENTER_VERTICAL);
  auto* pathRow = new wxBoxSizer(wxHORIZONTAL);
  pathRow->Add(new wxStaticText(this, wxID_ANY, "Path:"), 0,
               wxRIGHT | wxALIGN_CENTER_VERTICAL, MARGIN);
  pathRow->Add(path_, 1, wxALIGN_CENTER_VERTICAL);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(tree_, 1, wxEXPAND | wxALL, MARGIN);
  column->Add(pathRow, 0, wxEXPAND | wxLEFT | wxRIGHT, MARGIN);
  column->Add(buttons, 0, wxEXPAND | wxALL, MARGIN);
  SetSizer(column);
  SetMinSize(column->GetMinSize());
  file->SetDefault();
  path_->SetFocus();
  CentreOnParent();

  tree_->Bind(wxEVT_DIRCTRL_SELECTIONCHANGED,
              [this](wxTreeEvent&) { path_->ChangeValue(tree_->GetPath()); });
  tree_->Bind(wxEVT_DIRCTRL_FILEACTIVATED, [this](wxTreeEvent&) { chooseFile(); });
  // Enter in the path field takes what it names: a folder as the folder, else the file.
  path_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) {
    std::error_code error;
    if (std::filesystem::is_directory(path_->GetValue().utf8_string(), error)) {
      chooseFolder();
    } else {
      chooseFile();
    }
  });
  folder->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { chooseFolder(); });
  file->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { chooseFile(); });
}

void FileOrFolderChooser::chooseFolder() {
  std::filesystem::path path(path_->GetValue().utf8_string());
  std::error_code error;
  // A path naming a file becomes its folder, so "/home/u/a.txt" gives "/home/u"; a relative
  // "a.txt" has an empty parent and leads to the tip.
  if (!path.empty() && !std::filesystem::is_directory(path, error)) path = path.parent_path();
  if (path.empty() || !std::filesystem::is_directory(path, error)) {
    wxMessageBox("No folder selected.", "Tip", wxOK | wxICON_INFORMATION, this);
    return;
  }
  // lexically_normal removes dot segments without touching the disk, e.g. "/a/./b/../c" becomes
  // "/a/c".
  chosen_ = path.lexically_normal().string();
  EndModal(wxID_OK);
}

void FileOrFolderChooser::chooseFile() {
  const std::filesystem::path path(path_->GetValue().utf8_string());
  std::error_code error;
  // Directories and missing paths are refused here; Enter in the path field sends directories to
  // chooseFolder instead.
  if (path.empty() || !std::filesystem::is_regular_file(path, error)) {
    wxMessageBox("Please select a file first.", "Tip", wxOK | wxICON_INFORMATION, this);
    return;
  }
  chosen_ = path.lexically_normal().string();
  EndModal(wxID_OK);
}

bool showResumeConfirmationDialog(wxWindow* parent, const ResumableUpload& upload) {
  // The dialog lives on this stack frame and owns its child controls; the button lambdas capture
  // it by reference, which stays valid because ShowModal returns before the frame ends.
  wxDialog dialog(parent, wxID_ANY, "Resume Upload", wxDefaultPosition, wxSize(520, 380),
                  wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  const wxColour grey(100, 100, 100);
  const double percentage = upload.percentage();

  auto* header = new wxBoxSizer(wxHORIZONTAL);
  header->Add(new wxStaticBitmap(&dialog, wxID_ANY,
                                 wxArtProvider::GetBitmap(wxART_GO_UP, wxART_OTHER,
                                                          wxSize(32, 32))),
              0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 10);
  header->Add(label(&dialog, "Resume Upload Found", 14, true), 0, wxALIGN_CENTER_VERTICAL);

  auto* gauge = new wxGauge(&dialog, wxID_ANY, 100, wxDefaultPosition, wxSize(450, 28),
                            wxGA_HORIZONTAL | wxGA_SMOOTH);
  gauge->SetMinSize(wxSize(450, 28));
  // The gauge's range is 0..100 and it takes whole numbers, so 42.7 percent fills 42 while the
  // label below shows 42.7%.
  gauge->SetValue(static_cast<int>(percentage));

  auto* resume = new wxButton(&dialog, wxID_YES, wxString::FromUTF8("\u25b6\ufe0f Resume Upload"));
  auto* startOver = new wxButton(&dialog, wxID_NO, wxString::FromUTF8("\U0001f504 Start Over"));
  // At least 140 x 35, and never smaller than the label needs at the user's font size.
  for (auto* button : {resume, startOver}) {
    const wxSize best = button->GetBestSize();
    button->SetMinSize(wxSize(std::max(140, best.x), std::max(35, best.y)));
  }
  resume->SetDefault();
  resume->Bind(wxEVT_BUTTON, [&dialog](wxCommandEvent&) { dialog.EndModal(wxID_YES); });
  startOver->Bind(wxEVT_BUTTON, [&dialog](wxCommandEvent&) { dialog.EndModal(wxID_NO); });
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  buttons->Add(resume, 0, wxRIGHT, 10);
  buttons->Add(startOver, 0);

  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(header, 0, wxALL, 15);
  column->Add(new wxStaticLine(&dialog), 0, wxEXPAND | wxLEFT | wxRIGHT, 15);
  column->Add(label(&dialog, "File: " + upload.name, 10, true), 0, wxALL, 15);
  column->Add(label(&dialog, wxString::Format("Progress: %.1f%% completed", percentage)
                                 .utf8_string(),
                    11, true),
              0, wxLEFT | wxRIGHT | wxBOTTOM, 15);
  column->Add(gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 15);
  column->Add(label(&dialog,
                    std::to_string(upload.completedChunks) + " of " +
                        std::to_string(upload.totalChunks) + " chunks uploaded",
                    10, false, &grey),
              0, wxLEFT | wxRIGHT | wxBOTTOM, 15);
  column->Add(label(&dialog, "Would you like to continue from where you left off?", 10, false), 0,
              wxLEFT | wxRIGHT | wxBOTTOM, 15);
  column->AddStretchSpacer();
  column->Add(buttons, 0, wxEXPAND | wxALL, 15);
  dialog.SetSizer(column);
  // Never smaller than its contents, so larger fonts grow the dialog instead of cutting it.
  const wxSize needed = column->GetMinSize();
  dialog.SetMinSize(needed);
  dialog.SetSize(wxSize(std::max(520, needed.x), std::max(380, needed.y)));
  dialog.CentreOnParent();
  // Only the Resume button returns true; Start Over, or closing the dialog any other way, returns
  // false.
  return dialog.ShowModal() == wxID_YES;
}

}  // namespace qbm::addons::gui
