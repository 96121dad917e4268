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
  std::function<void(std::string_view)> print;

  static ClipboardSystem real();
};

// Copies `text` and prints "The link has been copied to the clipboard.". Empty text: nothing.
// Failures are logged ("Clipboard error: ...") and never reach the caller. xclip and xsel leave
// a background process behind that serves the selection; it is left running, since the
// clipboard would be empty without it, and ends by itself when another program takes the
// clipboard.
void copy2Clipboard(std::string_view text);
void copy2Clipboard(std::string_view text, const ClipboardSystem& system);

}  // namespace qbm::util
