#pragma once
// The one place where the service turns a request body into JSON, with the limits every JSON
// endpoint shares: a small size and a nesting depth, so that a request cannot make the parser
// allocate or recurse without bound.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace qbm::service {

inline constexpr std::size_t kMaxJsonBody = 64 * 1024;
inline constexpr std::size_t kMaxJsonDepth = 32;

// The parsed body (member order kept); none when it is too large, too deep or not JSON.
std::optional<nlohmann::ordered_json> parseJsonBody(std::string_view body);

}  // namespace qbm::service
