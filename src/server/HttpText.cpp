/*
 * Converts text between the forms the sharing server needs: file names become percent-encoded
 * header values, query strings become argument maps, Range values become byte ranges, time points
 * become HTTP or console text, and names become escaped HTML or JavaScript inside the download
 * page. Each function works only on its arguments and returns a new value or rewrites the string
 * it is given. The only statics are constant lookup tables. Time conversion uses gmtime_r and
 * localtime_r, which fill a struct owned by the caller rather than a shared one.
 */
#include "server/HttpText.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "kernel/HtmlEscaping.h"
#include "kernel/PercentDecoding.h"
#include "kernel/Integer.h"

namespace qbm::server {
namespace {

// Indexed by a nibble (0 to 15), so each escaped byte becomes two upper-case hex digits.
constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-' || c == '~';
}

// Lowers the text byte by byte, so the result has the input's length. fillFileName relies on this
// to use positions in the lowered copy on the original page.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> toNumber(std::string_view s) {
  return kernel::parseInteger<std::uint64_t>(s);
}

// The reentrant _r variants fill the local tm, so concurrent calls share no buffer.
std::tm toTm(std::chrono::system_clock::time_point when, bool utc) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  return tm;
}

}  // namespace

// Reserves three bytes per input byte, the worst case. Example: "a b" gives "a%20b", and "é"
// (bytes C3 A9) gives "%C3%A9".
std::string percentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string attachmentDisposition(std::string_view name) {
  const std::string encoded = percentEncode(name);
  // Both parameters carry the same encoded text. Only "_.-~" and alphanumerics survive unescaped,
  // so neither a quote nor a semicolon can end the value early.
  return "attachment; filename=" + encoded + "; filename*=UTF-8''" + encoded;
}

// Pairs are split on '&'. Later values of a repeated name are appended after earlier ones, so
// firstArg sees the first one that was kept.
QueryArgs parseQuery(std::string_view query) {
  QueryArgs args;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;  // no value at all: dropped like an empty one
    std::string name(pair.substr(0, eq));
    std::string value(pair.substr(eq + 1));
    // '+' becomes a space before percent-decoding, so "a+b%2Bc" decodes to "a b+c" and an encoded
    // plus survives.
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    auto decodedName = kernel::percentDecode(name, kernel::MalformedEscape::Refuse);
    auto decodedValue = kernel::percentDecode(value, kernel::MalformedEscape::Refuse);
    // A pair is dropped if its name or value has a malformed escape, or if its value decodes to
    // empty (for example "x=" or "x=%"); the parse goes on with the next pair.
    if (!decodedName || !decodedValue || decodedValue->empty()) continue;
    args[*decodedName].push_back(*decodedValue);
  }
  return args;
}

std::optional<std::string> firstArg(const QueryArgs& args, const std::string& name) {
  auto it = args.find(name);
  // Also gives nothing for a name mapped to an empty list, so a caller never reads front() of an
  // empty vector.
  if (it == args.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// Returns no range and malformed=false for a value that is empty or only whitespace. From there on
// malformed stays true unless a well-formed tail is found.
RangeParse parseByteRange(std::string_view value) {
  RangeParse result;
  if (std::all_of(value.begin(), value.end(),
                  [](unsigned char c) { return std::isspace(c) != 0; })) {
    return result;
  }
  result.malformed = true;
  // The last "bytes=" that is followed by a well-formed tail decides, as a regex search would.
  for (auto pos = value.find("bytes="); pos != std::string_view::npos;
       pos = value.find("bytes=", pos + 1)) {
    // lastText runs to the end of the value, so a match must reach the end. For "x bytes=1-2
    // bytes=3-4" the first candidate fails because its tail "2 bytes=3-4" is not all digits, and
    // the second gives 3-4.
    std::string_view tail = value.substr(pos + 6);
    auto dash = tail.find('-');
    if (dash == std::string_view::npos) continue;
    std::string_view firstText = tail.substr(0, dash);
    std::string_view lastText = tail.substr(dash + 1);
    // A suffix range "bytes=-500" has an empty first part and a list such as "bytes=0-1,5-6" has
    // non-digits after the dash; both fall through and stay malformed.
    if (!allDigits(firstText) || (!lastText.empty() && !allDigits(lastText))) continue;
    auto first = toNumber(firstText);
    if (!first) continue;
    ByteRange range{*first, std::nullopt};
    if (!lastText.empty()) {
      auto last = toNumber(lastText);
      // A reversed range such as "bytes=5-3" stops the search at once and reports malformed. So
      // does an end value that toNumber cannot parse.
      if (!last || *last < *first) return result;
      range.last = *last;
    }
    result.range = range;
    result.malformed = false;
    return result;
  }
  return result;
}

std::optional<bool> parseURLBooleanParam(std::optional<std::string_view> value) {
  // An absent or empty value counts as false, not as unknown. Only an unrecognised word gives
  // nothing.
  if (!value || value->empty()) return false;
  std::string v = lower(*value);
  if (v == "true" || v == "1" || v == "on" || v == "yes") return true;
  if (v == "false" || v == "0" || v == "off" || v == "no") return false;
  return std::nullopt;
}

std::string detectBrowser(std::string_view userAgent) {
  std::string ua = lower(userAgent);
  // The first match in this order wins. A User-Agent that contains both "Chrome" and "Safari"
  // gives "chrome".
  for (const char* name : {"firefox", "chrome", "edge", "safari"}) {
    if (ua.find(name) != std::string::npos) return name;
  }
  return "unknown";
}

std::string localTimeText(std::chrono::system_clock::time_point when) {
  std::tm tm = toTm(when, false);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string httpDate(std::chrono::system_clock::time_point when) {
  // Fixed English names keep the date independent of the process locale. The % 7 and % 12 below
  // keep the index inside the tables.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = toTm(when, true);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}


std::string escapeJsString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 end a line inside older JavaScript string literals.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (c < 0x20 || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&' ||
        c == '`' || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so returning here avoids an endless loop.
  if (from.empty()) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The scan runs over the original text. Inserted text is never rescanned within one call, so a
  // `to` that contains `from` cannot recurse.
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

void fillFileName(std::string& page, std::string_view name) {
  static constexpr std::string_view kPlaceholder = "{{ fileName }}";
  const std::string html = escapeHtml(name);
  const std::string js = escapeJsString(name);
  // The lowered copy makes the "<script" search case-insensitive. Its positions match the page
  // byte for byte.
  const std::string lowered = lower(page);
  std::string out;
  out.reserve(page.size());
  std::size_t pos = 0;
  for (auto hit = page.find(kPlaceholder); hit != std::string::npos;
       hit = page.find(kPlaceholder, pos)) {
    // Inside a script block when the last "<script" before the hit is not yet closed.
    auto open = lowered.rfind("<script", hit);
    auto close = lowered.rfind("</script", hit);
    // The hit is inside a script only if a "<script" comes before it and no later "</script"
    // closes that block. A placeholder after the "</script>" gets HTML escaping.
    bool inScript = open != std::string::npos && (close == std::string::npos || close < open);
    out.append(page, pos, hit - pos);
    out.append(inScript ? js : html);
    pos = hit + kPlaceholder.size();
  }
  out.append(page, pos, std::string::npos);
  page = std::move(out);
}

std::string headerSafe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // Drops CR, LF, other bytes below 0x20 and DEL, and keeps bytes from 0x80 up, so "a\r\nb"
    // becomes "ab" and UTF-8 names survive.
    if (u >= 0x20 && u != 0x7F) out.push_back(c);
  }
  return out;
}

std::string mimeTypeFor(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".svg", "image/svg+xml"},     {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},       {".txt", "text/plain"},
      {".wasm", "application/wasm"}, {".woff2", "font/woff2"},
      {".zip", "application/zip"},   {".map", "application/json"}};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot is used only when it lies after the last slash. "dir.v1/file" has no extension and gets
  // the octet-stream default.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // The lookup is case-insensitive: "LOGO.PNG" maps to image/png.
  auto it = kTypes.find(lower(path.substr(dot)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace qbm::server
