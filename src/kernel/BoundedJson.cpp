/*
 * Implements the bounded parse. The byte limit is checked before parsing starts, then nlohmann's
 * parser callback throws out of the parse at any array or object that would open past the depth
 * limit. The lenient variant wraps the strict one and turns every parse_error, a limit refusal
 * included, into a discarded value. Both templates are instantiated here for json and ordered_json
 * only, matching the extern declarations.
 */
#include "kernel/BoundedJson.h"

#include <fmt/format.h>

namespace qbm::kernel {
namespace {

// The id nlohmann gives to "syntax error while parsing value".
constexpr int kParseErrorId = 101;

}  // namespace

// The base is built through parse_error::create with id 101, byte position 0 and no context value,
// so handlers see an ordinary syntax-error parse_error carrying the reason.
JsonLimitError::JsonLimitError(const std::string& reason)
    : nlohmann::json::parse_error(nlohmann::json::parse_error::create(
          kParseErrorId, std::size_t{0}, reason, static_cast<const nlohmann::json*>(nullptr))) {}

template <class BasicJson>
BasicJson parseBoundedJson(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.maxBytes) {
    throw JsonLimitError(fmt::format("JSON text of {} bytes is over the limit of {} bytes",
                                     text.size(), limits.maxBytes));
  }
  using Event = typename BasicJson::parse_event_t;
  // `depth` counts the containers already open around the one that starts.
  const typename BasicJson::parser_callback_t guard = [maxDepth = limits.maxDepth](
                                                          int depth, Event event, BasicJson&) {
    // With maxDepth 64, the outermost container starts at depth 0 and the 65th nested one at depth
    // 64, which is refused. Closing events, keys and scalars always pass.
    if ((event == Event::object_start || event == Event::array_start) &&
        static_cast<std::size_t>(depth) >= maxDepth) {
      throw JsonLimitError(fmt::format("JSON nested deeper than {} levels", maxDepth));
    }
    return true;
  };
  return BasicJson::parse(text.data(), text.data() + text.size(), guard);
}

template <class BasicJson>
BasicJson parseBoundedJsonOrDiscarded(std::string_view text, JsonLimits limits) {
  try {
    return parseBoundedJson<BasicJson>(text, limits);
  } catch (const nlohmann::json::parse_error&) {
    return BasicJson(BasicJson::value_t::discarded);
  }
}

template nlohmann::json parseBoundedJson<nlohmann::json>(std::string_view, JsonLimits);
template nlohmann::ordered_json parseBoundedJson<nlohmann::ordered_json>(std::string_view,
                                                                         JsonLimits);
template nlohmann::json parseBoundedJsonOrDiscarded<nlohmann::json>(std::string_view, JsonLimits);
template nlohmann::ordered_json parseBoundedJsonOrDiscarded<nlohmann::ordered_json>(
    std::string_view, JsonLimits);

}  // namespace qbm::kernel
