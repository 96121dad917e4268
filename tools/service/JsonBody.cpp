/*
 * Parses a request body under the shared size and depth limits, turning a discarded parse into
 * none.
 */
#include "tools/service/JsonBody.h"

#include "kernel/BoundedJson.h"

namespace qbm::service {

std::optional<nlohmann::ordered_json> parseJsonBody(std::string_view body) {
  auto value = kernel::parseBoundedJsonOrDiscarded<nlohmann::ordered_json>(
      body, kernel::JsonLimits{kMaxJsonBody, kMaxJsonDepth});
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace qbm::service
