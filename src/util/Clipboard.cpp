#include "util/Clipboard.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "util/Console.h"
#include "util/Process.h"

namespace qbm::util {

std::optional<std::vector<std::string>> clipboardCommand(
    std::string_view platform, const std::function<bool(std::string_view)>& hasProgram,
    bool wayland) {
  if (platform == "Darwin") return std::vector<std::string>{"pbcopy"};
  if (platform == "Windows") return std::vector<std::string>{"clip"};
  if (wayland && hasProgram("wl-copy")) return std::vector<std::string>{"wl-copy"};
  if (hasProgram("xclip")) return std::vector<std::string>{"xclip", "-selection", "clipboard"};
  if (hasProgram("xsel")) return std::vector<std::string>{"xsel", "--clipboard", "--input"};
  return std::nullopt;
}

std::vector<int> listProcessesNamed(std::string_view name) {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  const uid_t me = ::getuid();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view id = entry->d_name;
    if (id.empty() ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string base = "/proc/" + std::string(id);
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    std::ifstream comm(base + "/comm");
    std::string command;
    if (std::getline(comm, command) && command == name) pids.push_back(std::stoi(std::string(id)));
  }
  ::closedir(dir);
  return pids;
}

ClipboardSystem ClipboardSystem::real() {
  ClipboardSystem system;
  system.platform = std::string(currentPlatformName());
  system.hasProgram = [](std::string_view program) { return findProgram(program).has_value(); };
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  system.wayland = wayland != nullptr && *wayland != '\0';
  system.run = [](const std::vector<std::string>& argv, std::string_view input) {
    return runProgram(argv, input);
  };
  system.listXclip = [] { return listProcessesNamed("xclip"); };
  system.terminate = [](int pid) { ::kill(pid, SIGTERM); };
  system.print = [](std::string_view text) { flushPrint(text); };
  return system;
}

void copy2Clipboard(std::string_view text) { copy2Clipboard(text, ClipboardSystem::real()); }

void copy2Clipboard(std::string_view text, const ClipboardSystem& system) {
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
    const bool isXclip = command->front() == "xclip";
    std::vector<int> before;
    if (isXclip) before = system.listXclip();
    const int status = system.run(*command, text);
    if (isXclip) {
      for (int pid : system.listXclip()) {
        if (std::find(before.begin(), before.end(), pid) == before.end()) system.terminate(pid);
      }
    }
    if (status != 0) {
      throw QbmError(command->front() + " exited with status " + std::to_string(status));
    }
    system.print("The link has been copied to the clipboard.");
  } catch (const std::exception& e) {
    kernel::getLogger("Utils")->error("Clipboard error: {}", e.what());
  }
}

}  // namespace qbm::util
