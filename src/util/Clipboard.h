#pragma once
// Copying the link to the system clipboard.
//
// Thread-safety: main thread only (may change PATH on macOS).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbm::util {

// The command that copies standard input to the clipboard on `platform` ("Linux", "Darwin",
// "Windows"), chosen among the tools that `hasProgram` reports present; nothing when none is.
// On Linux: wl-copy under Wayland, then xclip, then xsel.
std::optional<std::vector<std::string>> clipboardCommand(
    std::string_view platform, const std::function<bool(std::string_view)>& hasProgram,
    bool wayland);

// What copy2Clipboard needs from the system; replaced in tests.
struct ClipboardSystem {
  std::string platform;
  std::function<bool(std::string_view)> hasProgram;
  bool wayland = false;
  // Runs argv with `text` on its standard input; answers the exit status.
  std::function<int(const std::vector<std::string>&, std::string_view)> run;
  // Process ids of this user's running xclip processes.
  std::function<std::vector<int>()> listXclip;
  std::function<void(int)> terminate;
  std::function<void(std::string_view)> print;

  static ClipboardSystem real();
};

// Copies `text` and prints "The link has been copied to the clipboard.". Empty text: nothing.
// Failures are logged ("Clipboard error: ...") and never reach the caller. xclip leaves a
// background process behind to serve the selection; every xclip of this user that appeared
// during the copy is terminated afterwards so none outlives the program.
void copy2Clipboard(std::string_view text);
void copy2Clipboard(std::string_view text, const ClipboardSystem& system);

// Process ids of this user's processes whose command name is `name` (Linux /proc).
std::vector<int> listProcessesNamed(std::string_view name);

}  // namespace qbm::util
