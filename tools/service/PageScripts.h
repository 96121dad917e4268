#pragma once
// The browser scripts the service's pages load (`/static/js/<name>`), compiled into the relay
// from static/js so that a relay needs no files beside it.
//
// Thread-safety: pure function.

#include <optional>
#include <string_view>

namespace qbm::service {

// The text of the script at `path` ("/static/js/E2EE.js", ...), or none.
std::optional<std::string_view> pageScript(std::string_view path);

}  // namespace qbm::service
