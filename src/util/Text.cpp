/*
 * Turns bytes of unknown character set into UTF-8. decodingCandidates builds the list of encodings
 * to try: the caller's choices, then what uchardet detects, the locale's codeset and cp950.
 * decodeText tries each with decodeAs's strict iconv conversion and stops at the first success.
 * utf8 skips all of this for text that sanitizeUtf8 leaves unchanged. detectOSLanguage reads the
 * locale variables on its own.
 */
#include "util/Text.h"

#include <iconv.h>
#include <langinfo.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernel/Environment.h"
#include "kernel/Errors.h"
#include "util/Console.h"

namespace qbm::util {
namespace {

// One uchardet detector, released on scope exit.
struct Detector {
  uchardet_t handle = uchardet_new();
  ~Detector() {
    if (handle) uchardet_delete(handle);
  }
};

// The detected charset, or empty. This uchardet offers no confidence figure; it answers a
// charset only once its prober is sure enough, so an answer is taken as a confident one.
std::string detectCharset(std::string_view bytes) {
  Detector detector;
  if (!detector.handle) return {};
  if (uchardet_handle_data(detector.handle, bytes.data(), bytes.size()) != 0) return {};
  uchardet_data_end(detector.handle);
  const char* name = uchardet_get_charset(detector.handle);
  return name ? std::string(name) : std::string();
}

// An iconv conversion descriptor, closed on scope exit.
struct IconvHandle {
  iconv_t cd;
  // iconv_open signals failure with (iconv_t)-1, not null, so both the destructor and valid()
  // compare against that value.
  explicit IconvHandle(const std::string& from) : cd(iconv_open("UTF-8", from.c_str())) {}
  ~IconvHandle() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  bool valid() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

}  // namespace

std::optional<std::string> decodeAs(std::string_view bytes, const std::string& encoding) {
  std::string name = encoding;
  // "cp950" is Big5 with Microsoft's extensions; iconv knows it by that name too.
  IconvHandle handle(name);
  if (!handle.valid()) return std::nullopt;
  std::string out;
  // This is a first guess at the output size; for example, 10 input bytes get 56 bytes. E2BIG
  // below grows the buffer when that is not enough.
  out.resize(bytes.size() * 4 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  while (inLeft > 0) {
    const std::size_t rc = iconv(handle.cd, &in, &inLeft, &outPtr, &outLeft);
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        const std::size_t used = static_cast<std::size_t>(outPtr - out.data());
        out.resize(out.size() * 2);
        // resize may move the buffer, so the write pointer is rebuilt from the count already
        // written.
        outPtr = out.data() + used;
        outLeft = out.size() - used;
        continue;
      }
      return std::nullopt;  // EILSEQ or EINVAL (truncated sequence): not this encoding
    }
  }
  // Flush any shift state (stateful encodings).
  if (iconv(handle.cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(outPtr - out.data()));
  return out;
}

std::string preferredEncoding() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset && *codeset ? std::string(codeset) : std::string("UTF-8");
}

std::vector<std::string> decodingCandidates(std::string_view bytes,
                                            const std::vector<std::string>& preferred) {
  std::vector<std::string> candidates = preferred;
  const std::string detected = detectCharset(bytes);
  // In both branches the list is the same: preferred first, then the detected charset when there
  // is one, then the locale's codeset, then cp950. Duplicates stay in the list and are simply
  // tried again.
  if (!detected.empty()) {
    candidates.push_back(detected);
    candidates.push_back(preferredEncoding());
    candidates.push_back("cp950");
  } else {
    candidates.push_back(preferredEncoding());
    candidates.push_back("cp950");
  }
  return candidates;
}

std::optional<std::string> decodeText(std::string_view bytes,
                                    const std::vector<std::string>& encodings, bool raise) {
  std::string failure = "no encoding to try";
  for (const auto& encoding : decodingCandidates(bytes, encodings)) {
    if (auto text = decodeAs(bytes, encoding)) return text;
    // Only the last failure is kept, so the error names the encoding tried last, e.g. "'cp950'
    // codec can't decode the bytes".
    failure = "'" + encoding + "' codec can't decode the bytes";
  }
  if (raise) throw QbmError(failure);
  return std::nullopt;
}

std::string utf8(std::string_view bytes) {
  // Bytes that sanitizeUtf8 returns unchanged are taken as UTF-8 already. When every decoding
  // fails, the sanitized bytes are the answer.
  if (sanitizeUtf8(bytes) == bytes) return std::string(bytes);
  if (auto text = decodeText(bytes, {}, false)) return *text;
  return sanitizeUtf8(bytes);
}

std::string detectOSLanguage(const std::vector<std::string>& languages) {
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string locale;
  // The first non-empty variable wins, checked in the order LC_ALL, LC_MESSAGES, LANG.
  for (const char* name : names) {
    if (auto value = kernel::envNonEmpty(name)) {
      locale = std::move(*value);
      break;
    }
  }
  // The language code is the text before the first '_', '.' or '@': "de_DE.UTF-8" gives "de",
  // which is returned only when it is listed. With nothing set, the answer is "english".
  const std::string code = locale.substr(0, locale.find_first_of("_.@"));
  if (!code.empty() && std::find(languages.begin(), languages.end(), code) != languages.end()) {
    return code;
  }
  return "english";
}

}  // namespace qbm::util
