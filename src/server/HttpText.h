#pragma once
// Pure text helpers of the sharing server: percent-encoding of names, escaping for the download
// page, byte-range parsing, query parsing, dates and MIME types. No I/O, no state.
//
// Thread-safety: every function is reentrant.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/HtmlEscaping.h"

namespace qbm::server {

// A requested byte range: first position and optional last position (inclusive).
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
  bool operator==(const ByteRange&) const = default;
};

// Query arguments: parameter name → its non-empty values in order of appearance.
using QueryArgs = std::map<std::string, std::vector<std::string>>;

// Every UTF-8 byte except ASCII letters, digits and "_.-~" becomes %XX (upper-case hex).
std::string percentEncode(std::string_view text);

// The Content-Disposition value of a download: "attachment; filename={encoded}" (read by every
// client of the sharing server) followed by "; filename*=UTF-8''{encoded}" (RFC 6266 and RFC
// 8187), which agents that know it decode back to the real name. The unreserved set of
// percentEncode lies inside RFC 8187's attr-char, so one encoding serves both parameters.
std::string attachmentDisposition(std::string_view name);

// Splits a query string into arguments; parameters with an empty value are dropped.
QueryArgs parseQuery(std::string_view query);

// The first value of `name`, if any.
std::optional<std::string> firstArg(const QueryArgs& args, const std::string& name);

// "bytes=F-[L]" at the end of the value (anything before "bytes=" is ignored). Empty or blank
// values, suffix ranges, lists and L < F give no range; `valid` tells a malformed value apart
// from an empty one so the caller can log it.
struct RangeParse {
  std::optional<ByteRange> range;
  bool malformed = false;
};
RangeParse parseByteRange(std::string_view value);

// Empty/absent → false; true/1/on/yes → true; false/0/off/no → false (any case); else nothing.
std::optional<bool> parseURLBooleanParam(std::optional<std::string_view> value);

// Browser hint from a User-Agent: "firefox", "chrome", "edge", "safari" or "unknown".
std::string detectBrowser(std::string_view userAgent);

// "YYYY-MM-DD HH:MM:SS" in local time: the server's Date/Last-Modified and console time text.
std::string localTimeText(std::chrono::system_clock::time_point when);

// RFC 9110 IMF-fixdate ("Tue, 15 Dec 2026 11:46:16 GMT").
std::string httpDate(std::chrono::system_clock::time_point when);

using kernel::escapeHtml;

// Escapes text for the inside of a JavaScript string literal (either quote kind) that sits in an
// inline <script>: quotes, backslash, <, >, &, control characters, U+2028 and U+2029.
std::string escapeJsString(std::string_view text);

// Replaces every occurrence of `from` by `to`.
void replaceAll(std::string& text, std::string_view from, std::string_view to);

// Replaces every "{{ fileName }}" by `name`, escaped as a JavaScript string inside <script>
// blocks and as HTML everywhere else.
void fillFileName(std::string& page, std::string_view name);

// Drops CR, LF and other control characters so a value cannot split a header block.
std::string headerSafe(std::string_view value);

// MIME type of a static file from its extension.
std::string mimeTypeFor(std::string_view path);

}  // namespace qbm::server
