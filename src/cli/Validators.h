#pragma once
// Value checks of the command-line options. Each answers the accepted value or throws
// qbm::ParseError carrying the message the user sees.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qbm::cli {

// A whole number as the user may write it ("7", "+7", " 7 "); empty when the text is not one or
// does not fit in 64 bits.
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

// --max-downloads: a whole number, not negative.
std::uint64_t validateMaxDownloads(const std::string& value);
// --timeout: a whole number of seconds, not negative.
std::uint64_t validateTimeout(const std::string& value);
// --port: a whole number from 1024 to 65535.
std::uint16_t validatePort(const std::string& value);
// --log-level: the path of an existing file (kept unchanged) or a level name in any letter case
// among DEBUG, INFO, WARNING, ERROR, CRITICAL (answered upper-cased).
std::string validateLogLevel(const std::string& value);

}  // namespace qbm::cli
