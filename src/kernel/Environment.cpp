#include "kernel/Environment.h"

#include <cstdlib>

namespace qbm::kernel {

std::optional<std::string> envText(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> envNonEmpty(const char* name) {
  auto value = envText(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool envFlag(const char* name) {
  const auto value = envText(name);
  return value && *value == "True";
}

}  // namespace qbm::kernel
