#pragma once
// The one decoder of %XX escapes, for request paths and query arguments (strict) and for names
// in links and Content-Disposition values (lenient).
//
// Thread-safety: pure function.

#include <optional>
#include <string>
#include <string_view>

namespace qbm::kernel {

// What a "%" that is not followed by two hex digits does to the decoding.
enum class MalformedEscape {
  Refuse,  // the text has no decoding
  Keep,    // the characters stay as they are
};

// The value of one hex digit (either case), or -1 for any other character.
int hexDigitValue(char c);

// %XX escapes decoded to bytes; "+" stays "+". Nothing only under MalformedEscape::Refuse.
std::optional<std::string> percentDecode(std::string_view text, MalformedEscape malformed);

}  // namespace qbm::kernel
