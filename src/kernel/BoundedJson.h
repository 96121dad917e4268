#pragma once
// Parsing JSON that comes from outside the process (request bodies, replies of the sharing
// server and of the service, tunnel frames) with a cap on its size and its nesting depth.
//
// Text over either limit is refused before its value is built: the size is checked first and
// the depth as each array or object opens, so a hostile document can neither exhaust the stack
// of a later recursive walk (dump, comparison, copy) nor the memory. The refusal is a
// JsonLimitError, itself a nlohmann parse_error, so code that already handles malformed JSON
// handles an oversized document the same way.
//
// Thread-safety: free functions without state.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qbm::kernel {

struct JsonLimits {
  // The largest body the sharing server accepts; every legitimate message is far smaller.
  std::size_t maxBytes = 4 * 1024 * 1024;
  // Levels of nested arrays and objects; the deepest message of the program has five.
  std::size_t maxDepth = 64;
};

// The text is larger or nested deeper than its limits allow.
class JsonLimitError : public nlohmann::json::parse_error {
 public:
  explicit JsonLimitError(const std::string& reason);
};

// The value of `text`. Throws nlohmann::json::parse_error for malformed text and
// JsonLimitError for text over a limit.
template <class BasicJson = nlohmann::json>
BasicJson parseBoundedJson(std::string_view text, JsonLimits limits = {});

// The same, answering a discarded value (`is_discarded()`) instead of throwing, like
// `parse(text, nullptr, false)`.
template <class BasicJson = nlohmann::json>
BasicJson parseBoundedJsonOrDiscarded(std::string_view text, JsonLimits limits = {});

extern template nlohmann::json parseBoundedJson<nlohmann::json>(std::string_view, JsonLimits);
extern template nlohmann::ordered_json parseBoundedJson<nlohmann::ordered_json>(std::string_view,
                                                                                JsonLimits);
extern template nlohmann::json parseBoundedJsonOrDiscarded<nlohmann::json>(std::string_view,
                                                                           JsonLimits);
extern template nlohmann::ordered_json parseBoundedJsonOrDiscarded<nlohmann::ordered_json>(
    std::string_view, JsonLimits);

}  // namespace qbm::kernel
