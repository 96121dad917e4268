#pragma once

namespace qbm {

// The program's version text: compared with the service's versions, sent in the sharing
// server's headers and attached to every log record.
inline constexpr const char* PUBLIC_VERSION = "3.7.5";

}  // namespace qbm
