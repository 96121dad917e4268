#pragma once
// The desktop's dialogs: the file-or-folder chooser, the sign-in wait, the resume offer and the
// stand-alone error box.
//
// Thread-safety: wx main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <wx/dialog.h>

#include "addons/gui/ResumableUploads.h"

class wxGenericDirCtrl;
class wxTextCtrl;

namespace qbm::addons::gui {

// A modal error box titled "Error"; creates no application object (the caller has one).
void showErrorDialog(const std::string& message);

// "Choose a file or folder": a tree of folders and files above a path field and the buttons
// "Choose This Folder", "Choose File" and "Cancel". Answers the chosen path, or nothing.
class FileOrFolderChooser : public wxDialog {
 public:
  static std::optional<std::string> pick(wxWindow* parent, const std::string& startDir);

 private:
  FileOrFolderChooser(wxWindow* parent, const std::string& startDir);
  void chooseFolder();
  void chooseFile();

  wxGenericDirCtrl* tree_ = nullptr;
  wxTextCtrl* path_ = nullptr;
  std::string chosen_;
};

// "Resume Upload": the interrupted upload with its progress; true to resume, false to start over.
bool showResumeConfirmationDialog(wxWindow* parent, const ResumableUpload& upload);

}  // namespace qbm::addons::gui
