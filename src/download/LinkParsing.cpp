/*
 * Splits share links into base URL, host, item id and fragment, and builds request URLs with
 * form-encoded queries. splitLink relies on schemeOf and hostOf, which recognise only http and
 * https in any letter case. buildURL joins a base and a path with one slash and appends the
 * encoded query. The remaining helpers take a file name from a Content-Disposition header, reduce
 * a name to its last component, and group digits with commas.
 */
#include "download/LinkParsing.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "kernel/PercentDecoding.h"

namespace qbm::download {
namespace {

constexpr std::string_view kItemRoute = "/download";

// Removes every trailing slash: "a//" becomes "a".
std::string_view stripTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string_view schemeOf(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.size() >= scheme.size()) {
      std::string lowered(url.substr(0, scheme.size()));
      std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lowered == scheme) return url.substr(0, scheme.size());
    }
  }
  return {};
}

}  // namespace

SplitLink splitLink(std::string_view link) {
  SplitLink result;
  // The fragment is everything after the first "#", even text that looks like a query.
  if (const auto hash = link.find('#'); hash != std::string_view::npos) {
    result.urlFragment = std::string(link.substr(hash + 1));
  }
  // The query is cut first and then the fragment, so a "#" before any "?" is handled too.
  std::string_view form = link.substr(0, link.find('?'));
  form = form.substr(0, form.find('#'));
  bool endsWithSlash = !form.empty() && form.back() == '/';

  const std::string_view scheme = schemeOf(form);
  if (const std::string_view trimmed = stripTrailingSlashes(form);
      !scheme.empty() && trimmed.ends_with(kItemRoute)) {
    // A browser shows the item's own route ("<link>/download"); it names the same share.
    const std::string_view share = trimmed.substr(0, trimmed.size() - kItemRoute.size());
    const std::string_view sharePath = share.substr(scheme.size());
    if (const auto slash = sharePath.find('/');
        slash != std::string_view::npos && slash + 1 < sharePath.size()) {
      form = share;
      // The trailing slash of the route form is not carried over to the share's base.
      endsWithSlash = false;
    }
  }
  std::string_view path;
  if (!scheme.empty()) {
    const std::string_view rest = form.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos) path = rest.substr(slash);
    result.host = hostOf(form);
  }
  if (!scheme.empty() && path.size() >= 2) {
    const std::string_view base = stripTrailingSlashes(form);
    result.baseURL = std::string(base);
    const std::string_view trimmedPath = stripTrailingSlashes(path);
    result.uid = std::string(trimmedPath.substr(trimmedPath.rfind('/') + 1));
  } else {
    // Without a scheme, the text becomes the base URL with no host and no uid.
    result.baseURL = std::string(stripTrailingSlashes(form));
  }
  if (endsWithSlash) result.baseURL += '/';
  return result;
}

std::string hostOf(std::string_view url) {
  const std::string_view scheme = schemeOf(url);
  if (scheme.empty()) return {};
  std::string_view authority = url.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    authority = authority.substr(0, authority.find(']') + 1);
  } else {
    authority = authority.substr(0, authority.find(':'));
  }
  std::string host(authority);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

// Unreserved characters are kept, a space becomes "+", and every other byte becomes upper-case
// %XX: "a b/é" gives "a+b%2F%C3%A9".
std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string buildURL(std::string_view base, std::string_view path, bool excludeUID,
                     const QueryParameters& query) {
  std::string queryText;
  for (const auto& [name, value] : query) {
    // A parameter without a value is left out entirely rather than written as "name=".
    if (!value) continue;
    if (!queryText.empty()) queryText += '&';
    queryText += formEncode(name) + "=" + formEncode(*value);
  }
  std::string baseText(base);
  if (excludeUID) {
    static const std::regex kSingleSegment(R"(^(https://[^/]+)/[^/]+/?$)");
    std::smatch match;
    if (std::regex_match(baseText, match, kSingleSegment)) baseText = match[1].str();
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url = std::string(stripTrailingSlashes(baseText)) + "/" + std::string(path);
  if (!queryText.empty()) url += "?" + queryText;
  return url;
}

std::string parseFileInfo(std::string_view contentDisposition) {
  // The extended form is looked for first, so it wins even when the plain form comes earlier in
  // the header. Its value runs up to the next ";".
  static constexpr std::string_view kExtended = "filename*=UTF-8''";
  if (const auto at = contentDisposition.find(kExtended); at != std::string_view::npos) {
    std::string_view value = contentDisposition.substr(at + kExtended.size());
    value = value.substr(0, value.find(';'));
    return *kernel::percentDecode(value, kernel::MalformedEscape::Keep);
  }
  static constexpr std::string_view kPlain = "filename=";
  if (const auto at = contentDisposition.find(kPlain); at != std::string_view::npos) {
    std::string_view value = contentDisposition.substr(at + kPlain.size());
    // 'attachment; filename="a b.txt"' gives "a b.txt". An unquoted value ends at the first ";".
    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
    value = value.substr(0, value.find_first_of("\";"));
    return *kernel::percentDecode(value, kernel::MalformedEscape::Keep);
  }
  // Used when the header holds neither form of the file name.
  return "download.bin";
}

std::string plainFileName(std::string_view name) {
  // Both kinds of separator count, so "..\\x" gives "x".
  if (const auto separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
    name.remove_prefix(separator + 1);
  }
  // A NUL would cut the path short at the system call; such a name is no plain name either.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return "download.bin";
  }
  return std::string(name);
}

std::string withThousandsSeparators(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  grouped.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // For 1234567 (7 digits), commas go before indexes 1 and 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return grouped;
}

}  // namespace qbm::download
