#pragma once
// The one HTML escaper, for the sharing server's pages and the service's.
//
// Thread-safety: pure function.

#include <string>
#include <string_view>

namespace qbm::kernel {

// Escapes text for HTML element content and quoted attribute values.
std::string escapeHtml(std::string_view text);

}  // namespace qbm::kernel
