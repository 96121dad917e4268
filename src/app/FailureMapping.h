#pragma once
// The one place where a failure that reached the top becomes a message and an exit status.
//
// Thread-safety: main thread (prints and logs).

#include <exception>

#include "kernel/Logging.h"

namespace qbm::app {

inline constexpr const char* EXIT_ON_USER_REQUEST = "\nExiting on user request (Ctrl+C)...";

// In this order: user interrupt → the exit line, 0; connection failure → report "Failed to
// connect server", 1; service reply not JSON → report "Server return error", 1; permission
// denied → nothing, 1; anything else → report with its own text, 1.
int mapFailure(std::exception_ptr failure, const kernel::Logger& logger);

// The failure kinds, for callers that need to tell them apart (the desktop's error dialog).
enum class FailureKind { UserInterrupt, Connection, ServerReturn, PermissionDenied, Other };
FailureKind classifyFailure(std::exception_ptr failure);

}  // namespace qbm::app
