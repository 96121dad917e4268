#include "util/Console.h"

#include <cstdint>
#include <mutex>

namespace qbm::util {
namespace {

std::mutex& consoleMutex() {
  static std::mutex mutex;
  return mutex;
}

// Length of the valid UTF-8 sequence starting at `p` (RFC 3629: no overlongs, no surrogates,
// nothing above U+10FFFF), or 0 when it is not valid.
std::size_t validSequenceLength(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < need) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < need; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return need;
}

}  // namespace

std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = validSequenceLength(p + i, text.size() - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

void flushPrintTo(std::FILE* stream, std::string_view text) {
  std::string line = sanitizeUtf8(text);
  line.push_back('\n');
  // One write per line under one lock: lines of different threads never mix.
  std::lock_guard lock(consoleMutex());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

void flushPrint(std::string_view text) { flushPrintTo(stdout, text); }

}  // namespace qbm::util
