/*
 * Decodes %XX escapes in one pass and copies every other byte unchanged. A "%" without two hex
 * digits after it either fails the whole decoding or is copied as it is, as the caller chooses.
 */
#include "kernel/PercentDecoding.h"

namespace qbm::kernel {
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text, MalformedEscape malformed) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie inside the text. For "%4" at the end the bounds test gives -1, so the
      // escape counts as malformed.
      const int high = i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
      if (malformed == MalformedEscape::Refuse) return std::nullopt;
    }
    out += text[i];
  }
  return out;
}

}  // namespace qbm::kernel
