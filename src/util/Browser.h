#pragma once
// Opening a web page in the user's default browser.
//
// Thread-safety: free functions without shared state.

#include <string>
#include <string_view>
#include <vector>

namespace qbm::util {

// The command line that opens `url` on `platform`: xdg-open on Linux, open on macOS,
// rundll32 url.dll,FileProtocolHandler on Windows (no command interpreter on any of them).
std::vector<std::string> browserCommand(std::string_view platform, std::string_view url);

// Starts the browser opener for http(s) urls; other schemes are refused (logged) so a value from
// outside cannot start an arbitrary handler. Answers whether the opener was started.
bool openInBrowser(std::string_view url);

}  // namespace qbm::util
