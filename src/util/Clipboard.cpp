/*
 * Picks the platform's clipboard tool and feeds it the text on standard input. `ClipboardSystem`
 * gathers everything that touches the system (platform name, program lookup, the Wayland flag, the
 * runner and the printer) so tests can replace it, and `real()` fills it from the running process.
 * `copy2Clipboard` resolves the command, runs it, checks the exit status and prints the
 * confirmation, turning every failure into a log line.
 */
#include "util/Clipboard.h"

#include <cstdlib>

#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "util/Console.h"
#include "util/Process.h"

namespace qbm::util {

std::optional<std::vector<std::string>> clipboardCommand(
    std::string_view platform, const std::function<bool(std::string_view)>& hasProgram,
    bool wayland) {
  // macOS and Windows always get their own tool, with no lookup; only on Linux does `hasProgram`
  // decide. For example, Wayland without wl-copy falls through to xclip.
  if (platform == "Darwin") return std::vector<std::string>{"pbcopy"};
  if (platform == "Windows") return std::vector<std::string>{"clip"};
  if (wayland && hasProgram("wl-copy")) return std::vector<std::string>{"wl-copy"};
  if (hasProgram("xclip")) return std::vector<std::string>{"xclip", "-selection", "clipboard"};
  if (hasProgram("xsel")) return std::vector<std::string>{"xsel", "--clipboard", "--input"};
  return std::nullopt;
}

ClipboardSystem ClipboardSystem::real() {
  ClipboardSystem system;
  system.platform = std::string(currentPlatformName());
  system.hasProgram = [](std::string_view program) { return findProgram(program).has_value(); };
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A WAYLAND_DISPLAY that is set but empty counts as no Wayland session.
  system.wayland = wayland != nullptr && *wayland != '\0';
  system.run = [](const std::vector<std::string>& argv, std::string_view input) {
    return runProgram(argv, input);
  };
  system.print = [](std::string_view text) { flushPrint(text); };
  return system;
}

void copy2Clipboard(std::string_view text) { copy2Clipboard(text, ClipboardSystem::real()); }

void copy2Clipboard(std::string_view text, const ClipboardSystem& system) {
  // Empty text returns before any lookup, so nothing is printed or logged.
  if (text.empty()) return;
  try {
    if (system.platform == "Darwin") {
      // The system's clipboard tool lives in /usr/bin, which a trimmed PATH may lack.
      const char* path = std::getenv("PATH");
      const std::string newPath = "/usr/bin:" + std::string(path ? path : "");
      ::setenv("PATH", newPath.c_str(), 1);
    }
    const auto command = clipboardCommand(system.platform, system.hasProgram, system.wayland);
    if (!command) throw QbmError("no clipboard tool found (install xclip, xsel or wl-copy)");
    const int status = system.run(*command, text);
    // A non-zero exit becomes an error naming the tool, e.g. "xclip exited with status 1". The
    // catch below logs it, so the confirmation is not printed.
    if (status != 0) {
      throw QbmError(command->front() + " exited with status " + std::to_string(status));
    }
    system.print("The link has been copied to the clipboard.");
  } catch (const std::exception& e) {
    // Every std::exception ends here, so callers never see a clipboard failure.
    kernel::getLogger("Utils")->error("Clipboard error: {}", e.what());
  }
}

}  // namespace qbm::util
