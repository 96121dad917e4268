#pragma once
// Typed lookups of the process environment for the kernel and the settings (the general
// getEnv of the utilities sits above this layer).
//
// Thread-safety: reads the process environment; safe while no thread changes it.

#include <optional>
#include <string>

namespace qbm::kernel {

// The variable's text, or nothing when it is not set.
std::optional<std::string> envText(const char* name);
// The variable's text when set and not empty.
std::optional<std::string> envNonEmpty(const char* name);
// Boolean variables are true only for the exact text "True".
bool envFlag(const char* name);

}  // namespace qbm::kernel
