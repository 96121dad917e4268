#include "tools/service/JsonBody.h"

namespace qbm::service {

std::optional<nlohmann::ordered_json> parseJsonBody(std::string_view body) {
  if (body.size() > kMaxJsonBody) return std::nullopt;
  bool tooDeep = false;
  const auto limitDepth = [&tooDeep](int depth, nlohmann::ordered_json::parse_event_t,
                                     nlohmann::ordered_json&) {
    if (depth > kMaxJsonDepth) tooDeep = true;
    return !tooDeep;  // false drops the value; the result is refused below
  };
  auto value = nlohmann::ordered_json::parse(body, limitDepth, /*allow_exceptions=*/false);
  if (tooDeep || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace qbm::service
