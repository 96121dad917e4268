/*
 * Maps a URL path to a regular file below baseDir/static. resolveStaticPath percent-decodes the
 * path and rebuilds it segment by segment, requiring the first segment to be the static folder. It
 * then compares the realpath results of that folder and of the target, so a symbolic link cannot
 * lead outside it.
 */
#include "server/StaticFiles.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kernel/PercentDecoding.h"
#include "server/HttpText.h"

namespace qbm::server {
namespace {

constexpr const char* STATIC_FOLDER = "static";

std::optional<std::string> realPath(const std::filesystem::path& p) {
  // realpath with a null buffer allocates the result, which free releases through the unique_ptr.
  // A missing file or link target yields null and so nothing.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

std::optional<std::filesystem::path> resolveStaticPath(const std::filesystem::path& baseDir,
                                                       std::string_view urlPath) {
  auto decoded = kernel::percentDecode(urlPath, kernel::MalformedEscape::Refuse);
  // A NUL would cut the name short once passed to C calls through c_str, so it is refused.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path relative;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Empty and "." segments are dropped: "/static//./a.css" becomes static/a.css.
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find('\\') != std::string_view::npos) return std::nullopt;
    relative /= std::string(segment);
  }
  // Only the page's own folder is public; the rest of the base directory (sources, build files,
  // notes) is not.
  if (relative.empty() || *relative.begin() != STATIC_FOLDER) return std::nullopt;
  auto base = realPath(baseDir / STATIC_FOLDER);
  auto target = realPath(baseDir / relative);
  if (!base || !target) return std::nullopt;
  // The trailing slash keeps a sibling such as ".../static2" from matching ".../static". The
  // static folder itself does not match the prefix, so it is refused.
  std::string prefix = *base == "/" ? "/" : *base + "/";
  if (target->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::filesystem::path(*target);
}

}  // namespace qbm::server
