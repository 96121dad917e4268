#include "tools/service/JsonBody.h"

namespace qbm::service {

std::optional<nlohmann::ordered_json> parseJsonBody(std::string_view body) {
  if (body.size() > kMaxJsonBody) return std::nullopt;
  bool tooDeep = false;
  using Event = nlohmann::ordered_json::parse_event_t;
  const auto limitDepth = [&tooDeep](int depth, Event event, nlohmann::ordered_json&) {
    // `depth` counts the containers already open around this one.
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxJsonDepth) {
      tooDeep = true;
    }
    return !tooDeep;  // false drops the value; the result is refused below
  };
  auto value = nlohmann::ordered_json::parse(body, limitDepth, /*allow_exceptions=*/false);
  if (tooDeep || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace qbm::service
