#include "util/Browser.h"

#include "kernel/Logging.h"
#include "util/Process.h"

namespace qbm::util {

std::vector<std::string> browserCommand(std::string_view platform, std::string_view url) {
  if (platform == "Darwin") return {"open", std::string(url)};
  // rundll32 hands the url to the registered protocol handler without cmd.exe, so characters
  // such as "&" in the url stay part of it.
  if (platform == "Windows") return {"rundll32", "url.dll,FileProtocolHandler", std::string(url)};
  return {"xdg-open", std::string(url)};
}

bool openInBrowser(std::string_view url) {
  const auto log = kernel::getLogger("Utils");
  if (!(url.starts_with("https://") || url.starts_with("http://"))) {
    log->error("Refusing to open a non-web address in the browser: {}", url);
    return false;
  }
  try {
    startProgram(browserCommand(currentPlatformName(), url));
    return true;
  } catch (const std::exception& e) {
    log->error("Could not open the web browser: {}", e.what());
    return false;
  }
}

}  // namespace qbm::util
