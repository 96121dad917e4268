#pragma once
// Confines static-file requests to the download page's folder, `<base directory>/static`: the URL
// path is percent-decoded, must begin with "/static/", ".." segments and NUL bytes are refused,
// and the resolved file (symbolic links followed) must lie below that folder's real path.
//
// Thread-safety: reentrant.

#include <filesystem>
#include <optional>
#include <string_view>

namespace qbm::server {

// The regular file that `urlPath` ("/static/...") names below `baseDir`/static, or nothing when
// the path is refused, lies outside that folder, is missing, or is not a regular file.
std::optional<std::filesystem::path> resolveStaticPath(const std::filesystem::path& baseDir,
                                                       std::string_view urlPath);

}  // namespace qbm::server
