#pragma once
// Confines static-file requests to the base directory: the URL path is percent-decoded, ".."
// segments and NUL bytes are refused, and the resolved file (symbolic links followed) must lie
// below the base directory's real path.
//
// Thread-safety: reentrant.

#include <filesystem>
#include <optional>
#include <string_view>

namespace qbm::server {

// The regular file that `urlPath` names below `baseDir`, or nothing when the path is refused,
// missing, or not a regular file.
std::optional<std::filesystem::path> resolveStaticPath(const std::filesystem::path& baseDir,
                                                       std::string_view urlPath);

}  // namespace qbm::server
