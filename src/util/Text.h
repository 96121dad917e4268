#pragma once
// Decoding byte strings of unknown character set into UTF-8 text.
//
// Thread-safety: free functions (character-set detection runs on a private detector per call).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbm::util {

// Encodings tried in turn for `bytes`, the first that decodes winning: `preferred` first; then,
// when detection is more than 0.8 confident, the detected one, the locale's, "cp950"; otherwise
// the locale's, "cp950", then the detected one.
std::vector<std::string> decodingCandidates(std::string_view bytes,
                                            const std::vector<std::string>& preferred);

// Bytes decoded to UTF-8 with the candidates above. When every attempt fails: throws
// qbm::QbmError with the last decoding error, or answers nothing when `raise` is false.
std::optional<std::string> decodeText(std::string_view bytes,
                                    const std::vector<std::string>& encodings = {},
                                    bool raise = true);

// Bytes of unknown encoding as UTF-8 (valid UTF-8 stays unchanged).
std::string utf8(std::string_view bytes);

// Converts `bytes` from `encoding` to UTF-8 strictly; nothing when they do not decode.
std::optional<std::string> decodeAs(std::string_view bytes, const std::string& encoding);

// The locale's preferred encoding (nl_langinfo(CODESET)), e.g. "UTF-8".
std::string preferredEncoding();

// The language of the system's default locale when it is in `languages`, else "english".
std::string detectOSLanguage(const std::vector<std::string>& languages = {});

}  // namespace qbm::util
