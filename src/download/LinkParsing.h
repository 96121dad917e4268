#pragma once
// Pure helpers of the downloader: splitting a link into base and share identifier, building
// endpoint URLs, reading a file name out of Content-Disposition and reducing it to a plain name.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbm::download {

// What link parsing learned about a download link.
struct URLInfo {
  // Share link: scheme, host and path without query and fragment (trailing "/" kept when the
  // link had one). Generic URL: the whole link, unchanged.
  std::string baseURL;
  std::string uid;  // last non-empty path segment of a share link
  bool supportsWebRTC = false;
  bool isGenericURL = false;
  bool e2eeEnabled = false;
  bool isUploadMode = false;
  std::string urlFragment;  // after "#"; may carry the content key of an uploaded item
};

// The offline part of link parsing: fragment, base and identifier of a share-shaped link.
struct SplitLink {
  std::string urlFragment;
  std::string baseURL;
  std::string uid;
  std::string host;  // lower-case, without port; empty when the link has no scheme
};
SplitLink splitLink(std::string_view link);

// Host of an http(s) URL (lower-case, without user info or port), or empty.
std::string hostOf(std::string_view url);

using QueryParameters = std::vector<std::pair<std::string, std::optional<std::string>>>;

// base (without trailing "/") + "/" + path (without leading "/") + "?query". Parameters without
// a value are dropped, the others form-encoded in order. With `excludeUID`, a base of the exact
// shape "https://host/segment[/]" loses its segment.
std::string buildURL(std::string_view base, std::string_view path, bool excludeUID = false,
                     const QueryParameters& query = {});

// The file name announced by a Content-Disposition value: filename*=UTF-8'' wins, then
// filename= (quoted or not); "download.bin" when there is none.
std::string parseFileInfo(std::string_view contentDisposition);

// `name` reduced to a plain file name: only what follows the last "/" or "\"; an empty, "." or
// ".." result becomes "download.bin". A server can never direct a write outside the output
// directory through it.
std::string plainFileName(std::string_view name);

// application/x-www-form-urlencoded form of one value (space as "+").
std::string formEncode(std::string_view text);

// 1234567 → "1,234,567".
std::string withThousandsSeparators(std::uint64_t value);

}  // namespace qbm::download
